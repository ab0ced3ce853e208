// The limits record of the VM creation document: the client's limits block
// with two more resource leaves, rejecting keys it does not know. It is read
// from an in-memory JSON value and written as compact JSON text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vm-config/limits_fields.hpp"

namespace korvane::vmconfig {

struct VmLimitsSide {
  static constexpr std::string_view kSectionSuffix = "Config";
  static constexpr json::UnknownKeys kUnknown = json::UnknownKeys::Reject;
  using ResourceLeaves = VmResourceLeaves;
};

// Its sections are VmLimitsConfig::Resources, ::Http and so on; their names
// in expectations end in "Config" ("ToolLimitsConfig").
struct VmLimitsConfig : LimitsSections<VmLimitsSide> {
  static constexpr std::string_view kName = "VmLimitsConfig";

  // From a JSON value, without positions in the errors.
  static json::Result<VmLimitsConfig> deserialize(const nlohmann::json& value);
  // Appends the compact text: given sections and leaves only.
  void serialize(std::string& out) const;
  void serialize(json::JsonWriter& w) const;

  bool operator==(const VmLimitsConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(VmLimitsConfig, (LimitsSections<VmLimitsSide>), ())

json::Result<VmLimitsConfig> decode(json::Reader& r, json::Tag<VmLimitsConfig>);

}  // namespace korvane::vmconfig
