// The limits record of the VM creation document: the client's limits block
// with two more resource leaves, rejecting keys it does not know. It is read
// from an in-memory JSON value and written as compact JSON text.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vm-config/limits_fields.hpp"

namespace korvane::vmconfig {

KORVANE_LIMITS_SECTION_STRUCT(ResourceLimitsConfig, KORVANE_RESOURCE_CONFIG_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(HttpLimitsConfig, KORVANE_HTTP_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(ToolLimitsConfig, KORVANE_TOOL_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(PluginLimitsConfig, KORVANE_PLUGIN_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(AcpLimitsConfig, KORVANE_ACP_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(JsRuntimeLimitsConfig, KORVANE_JS_RUNTIME_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(PythonLimitsConfig, KORVANE_PYTHON_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(WasmLimitsConfig, KORVANE_WASM_LEAVES)

struct VmLimitsConfig {
#define KORVANE_VM_LIMITS_MEMBER(member, key, Stem, LEAVES) std::optional<Stem##LimitsConfig> member;
  KORVANE_LIMITS_SECTIONS(KORVANE_VM_LIMITS_MEMBER, KORVANE_RESOURCE_CONFIG_LEAVES)
#undef KORVANE_VM_LIMITS_MEMBER

  // From a JSON value, without positions in the errors.
  static json::Result<VmLimitsConfig> deserialize(const nlohmann::json& value);
  // Appends the compact text: given sections and leaves only.
  void serialize(std::string& out) const;
  void serialize(json::JsonWriter& w) const;

  friend bool operator==(const VmLimitsConfig&, const VmLimitsConfig&) = default;
};

json::Result<VmLimitsConfig> decode(json::Reader& r, json::Tag<VmLimitsConfig>);
#define KORVANE_VM_LIMITS_DECODE(member, key, Stem, LEAVES) \
  json::Result<Stem##LimitsConfig> decode(json::Reader& r, json::Tag<Stem##LimitsConfig>);
KORVANE_LIMITS_SECTIONS(KORVANE_VM_LIMITS_DECODE, KORVANE_RESOURCE_CONFIG_LEAVES)
#undef KORVANE_VM_LIMITS_DECODE

}  // namespace korvane::vmconfig
