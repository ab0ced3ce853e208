#include "client/config/config.hpp"

#include <spdlog/spdlog.h>

namespace korvane::client {

KorvaneConfig KorvaneConfigJson::to_korvane_config(std::string_view default_pool) const {
  KorvaneConfig out;
  // No "sidecar" (or null): the caller's pool. An object: its pool, where
  // none means the client's pool "default".
  out.sidecar = sidecar ? SharedSidecarPool{sidecar->pool} : SharedSidecarPool{std::string(default_pool)};
  if (!agent_configs.empty())
    spdlog::warn(
        "[korvane_actor_plugin::config] agentConfigs are not yet applied by the actor plugin; package agents will "
        "not be registered for sessions count={}",
        agent_configs.size());
  out.software = software;
  for (const auto& p : packages) out.packages.push_back({p.package_path});
  out.packages_mount_at = packages_mount_at;
  out.loopback_exempt_ports = loopback_exempt_ports;
  out.allowed_node_builtins = allowed_node_builtins;
  out.instructions = additional_instructions;
  out.permissions = permissions;
  for (const auto& m : mounts) out.mounts.emplace_back(NativeMount{m.path, m.plugin, m.read_only});
  out.root_filesystem = root_filesystem.value_or(RootFilesystemConfig{});
  out.limits = limits;
  return out;
}

}  // namespace korvane::client
