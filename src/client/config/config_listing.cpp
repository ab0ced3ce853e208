#include "client/config/config_listing.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <spdlog/spdlog.h>

#include "package-format/package_file.hpp"
#include "util/text.hpp"
#include "json/json_reader.hpp"

namespace korvane::client {

namespace {

constexpr std::string_view kAgent = "agent";
constexpr std::string_view kWasmCommands = "wasm-commands";

// The whole file as one JSON value, when it is readable UTF-8 holding one.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  auto node = json::read_text(text, [](json::Reader& r) { return r.buffer(); });
  if (!node) return std::nullopt;
  return json::to_json(*node);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::vector<MountInfoDto> list_mounts(const std::vector<NativeMountJson>& mounts) {
  std::vector<MountInfoDto> out;
  out.reserve(mounts.size());
  for (const auto& m : mounts) out.push_back({m.path, m.plugin.id, m.plugin.config, m.read_only});
  return out;
}

std::vector<SoftwareInfoDto> list_software(const std::vector<PackageJson>& packages) {
  std::vector<SoftwareInfoDto> out;
  for (const auto& p : packages)
    if (auto info = read_package_software_info(p)) out.push_back(std::move(*info));
  return out;
}

std::optional<SoftwareInfoDto> read_package_software_info(const PackageJson& package) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(package.package_path, ec)) return read_krvpkg_software_info(package.package_path);
  return read_package_dir_software_info(package.package_path);
}

std::optional<SoftwareInfoDto> read_krvpkg_software_info(const std::string& path) {
  auto manifest = package::package_format::read_manifest_chunk_from_file(path);
  if (!manifest) {
    spdlog::warn("[korvane_actor_plugin::config] skipping unreadable .krvpkg in listSoftware path={} error={}",
                 util::utf8_lossy(path), manifest.error().display());
    return std::nullopt;
  }
  return SoftwareInfoDto{manifest->name, std::string(manifest->agent ? kAgent : kWasmCommands), manifest->version, {}};
}

std::optional<SoftwareInfoDto> read_package_dir_software_info(const std::string& path) {
  const std::filesystem::path dir(path);
  auto descriptor = read_json_file(dir / "korvane-package.json");
  if (!descriptor) return std::nullopt;
  const auto* name = member(*descriptor, "name");
  if (!name || !name->is_string()) return std::nullopt;
  const auto* agent = member(*descriptor, "agent");
  SoftwareInfoDto info{name->get<std::string>(), std::string(agent && agent->is_object() ? kAgent : kWasmCommands),
                       std::nullopt, {}};
  if (auto manifest = read_json_file(dir / "package.json"))
    if (const auto* version = member(*manifest, "version"); version && version->is_string())
      info.version = version->get<std::string>();
  return info;
}

}  // namespace korvane::client
