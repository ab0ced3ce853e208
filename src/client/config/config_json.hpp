// The factory's configuration document: read once per factory from JSON
// text, shared read-only by its instances, converted into a client
// configuration at every VM bring-up and listed by listMounts/listSoftware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/config/config_limits.hpp"
#include "client/config/config_mounts.hpp"
#include "client/config/config_permissions.hpp"
#include "client/config/config_root_filesystem.hpp"
#include "json/json_record.hpp"

namespace korvane::client {

struct KorvaneConfig;

struct PackageJson {
  std::string package_path;
  friend bool operator==(const PackageJson&, const PackageJson&) = default;
};

struct NativeMountJson {
  std::string path;
  MountPlugin plugin;
  bool read_only = false;
  friend bool operator==(const NativeMountJson&, const NativeMountJson&) = default;
};

struct SidecarJson {
  std::optional<std::string> pool;
  friend bool operator==(const SidecarJson&, const SidecarJson&) = default;
};

// Every key may be left out; the default record is the default document.
struct KorvaneConfigJson {
  std::vector<SoftwareInput> software;
  std::vector<PackageJson> packages;
  std::optional<std::string> packages_mount_at;
  std::vector<nlohmann::json> agent_configs;  // kept, never applied
  std::optional<std::string> additional_instructions;
  std::vector<std::uint16_t> loopback_exempt_ports;
  std::optional<std::vector<std::string>> allowed_node_builtins;
  std::optional<Permissions> permissions;
  std::vector<NativeMountJson> mounts;
  std::optional<RootFilesystemConfig> root_filesystem;
  std::optional<KorvaneLimits> limits;
  std::optional<SidecarJson> sidecar;

  // The client configuration of one VM bring-up (defined in config.cpp).
  // Logs a warning when agentConfigs is not empty; never fails.
  KorvaneConfig to_korvane_config(std::string_view default_pool) const;

  friend bool operator==(const KorvaneConfigJson&, const KorvaneConfigJson&) = default;
};

// Reads the document from its text. The error's text() is the reason with
// its " at line L column C".
json::Result<KorvaneConfigJson> parse_korvane_config_json(std::string_view text);

json::Result<PackageJson> decode(json::Reader& r, json::Tag<PackageJson>);
json::Result<NativeMountJson> decode(json::Reader& r, json::Tag<NativeMountJson>);
json::Result<SidecarJson> decode(json::Reader& r, json::Tag<SidecarJson>);
json::Result<KorvaneConfigJson> decode(json::Reader& r, json::Tag<KorvaneConfigJson>);

}  // namespace korvane::client
