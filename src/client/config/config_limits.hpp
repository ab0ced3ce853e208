// The limits block of the client configuration: eight optional sections of
// optional unsigned 64-bit leaves, unrecognised keys ignored. It is carried
// unchanged and only turned into the VM record when a VM is created.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "vm-config/limits_fields.hpp"

namespace korvane::client {

KORVANE_LIMITS_SECTION_STRUCT(ResourceLimits, KORVANE_RESOURCE_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(HttpLimits, KORVANE_HTTP_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(ToolLimits, KORVANE_TOOL_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(PluginLimits, KORVANE_PLUGIN_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(AcpLimits, KORVANE_ACP_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(JsRuntimeLimits, KORVANE_JS_RUNTIME_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(PythonLimits, KORVANE_PYTHON_LEAVES)
KORVANE_LIMITS_SECTION_STRUCT(WasmLimits, KORVANE_WASM_LEAVES)

struct KorvaneLimits {
#define KORVANE_CLIENT_LIMITS_MEMBER(member, key, Stem, LEAVES) std::optional<Stem##Limits> member;
  KORVANE_LIMITS_SECTIONS(KORVANE_CLIENT_LIMITS_MEMBER, KORVANE_RESOURCE_LEAVES)
#undef KORVANE_CLIENT_LIMITS_MEMBER

  // The given sections and leaves as a JSON object (cannot fail for these
  // records; the result type keeps the writer's contract).
  json::Result<nlohmann::json> serialize() const;

  friend bool operator==(const KorvaneLimits&, const KorvaneLimits&) = default;
};

json::Result<KorvaneLimits> decode(json::Reader& r, json::Tag<KorvaneLimits>);
#define KORVANE_CLIENT_LIMITS_DECODE(member, key, Stem, LEAVES) \
  json::Result<Stem##Limits> decode(json::Reader& r, json::Tag<Stem##Limits>);
KORVANE_LIMITS_SECTIONS(KORVANE_CLIENT_LIMITS_DECODE, KORVANE_RESOURCE_LEAVES)
#undef KORVANE_CLIENT_LIMITS_DECODE

}  // namespace korvane::client
