// Two small records of the client configuration: the reference to a native
// file-system plug-in (with its free-form settings) and one software entry.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json_record.hpp"

namespace korvane::client {

struct MountPlugin {
  std::string id;
  std::optional<nlohmann::json> config;  // never a JSON null
  friend bool operator==(const MountPlugin&, const MountPlugin&) = default;
};

enum class SoftwareKind { WasmCommands, Agent, Tool };

struct SoftwareInput {
  std::string package;
  std::optional<std::string> version;
  SoftwareKind kind = SoftwareKind::WasmCommands;
  friend bool operator==(const SoftwareInput&, const SoftwareInput&) = default;
};

json::Result<MountPlugin> decode(json::Reader& r, json::Tag<MountPlugin>);
json::Result<SoftwareKind> decode(json::Reader& r, json::Tag<SoftwareKind>);
json::Result<SoftwareInput> decode(json::Reader& r, json::Tag<SoftwareInput>);

}  // namespace korvane::client
