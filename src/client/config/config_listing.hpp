// The listMounts and listSoftware listings, made from the factory document
// and the package files and directories it names on the host (not from the
// VM). Reading an entry never fails: an unreadable one is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/config/config_json.hpp"

namespace korvane::client {

struct SoftwareInfoDto {
  std::string package;
  std::string kind;  // "agent" or "wasm-commands"
  std::optional<std::string> version;
  std::vector<std::string> commands;  // filled from the sidecar by the action

  friend bool operator==(const SoftwareInfoDto&, const SoftwareInfoDto&) = default;
};

struct MountInfoDto {
  std::string path;
  std::string kind;  // the plug-in's id
  std::optional<nlohmann::json> config;
  bool read_only = false;

  friend bool operator==(const MountInfoDto&, const MountInfoDto&) = default;
};

std::vector<MountInfoDto> list_mounts(const std::vector<NativeMountJson>& mounts);
std::vector<SoftwareInfoDto> list_software(const std::vector<PackageJson>& packages);

// One "packages" entry: a regular file (links followed) is a package file,
// anything else a package directory.
std::optional<SoftwareInfoDto> read_package_software_info(const PackageJson& package);
// Logs and gives nothing when the manifest cannot be read.
std::optional<SoftwareInfoDto> read_krvpkg_software_info(const std::string& path);
// "korvane-package.json" (name, agent) and "package.json" (version).
std::optional<SoftwareInfoDto> read_package_dir_software_info(const std::string& path);

}  // namespace korvane::client
