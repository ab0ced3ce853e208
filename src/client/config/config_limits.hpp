// The limits block of the client configuration: eight optional sections of
// optional unsigned 64-bit leaves, unrecognised keys ignored. It is carried
// unchanged and only turned into the VM record when a VM is created.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "vm-config/limits_fields.hpp"

namespace korvane::client {

// The client's resources section lacks the VM record's recursive-walk leaves.
struct KorvaneLimitsSide {
  static constexpr std::string_view kSectionSuffix = "";
  static constexpr json::UnknownKeys kUnknown = json::UnknownKeys::Skip;
  using ResourceLeaves = vmconfig::ClientResourceLeaves;
};

struct KorvaneLimits : vmconfig::LimitsSections<KorvaneLimitsSide> {
  static constexpr std::string_view kName = "KorvaneLimits";

  // The given sections and leaves as a JSON object (cannot fail for these
  // records; the result type keeps the writer's contract).
  json::Result<nlohmann::json> serialize() const;

  bool operator==(const KorvaneLimits&) const = default;
};
BOOST_DESCRIBE_STRUCT(KorvaneLimits, (vmconfig::LimitsSections<KorvaneLimitsSide>), ())

using ResourceLimits = KorvaneLimits::Resources;
using HttpLimits = KorvaneLimits::Http;
using ToolLimits = KorvaneLimits::Tools;
using PluginLimits = KorvaneLimits::Plugins;
using AcpLimits = KorvaneLimits::Acp;
using JsRuntimeLimits = KorvaneLimits::JsRuntime;
using PythonLimits = KorvaneLimits::Python;
using WasmLimits = KorvaneLimits::Wasm;

json::Result<KorvaneLimits> decode(json::Reader& r, json::Tag<KorvaneLimits>);

}  // namespace korvane::client
