// Loading a plug-in the way the engine does: dlopen, resolve the ten
// exports, and refuse a library whose ABI magic or version is not ours.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "brelt/actor_abi.h"

namespace korvane::devhost {

struct PluginExports {
  brelt_actor_abi_magic_fn abi_magic = nullptr;
  brelt_actor_abi_version_fn abi_version = nullptr;
  brelt_actor_plugin_init_fn plugin_init = nullptr;
  brelt_actor_plugin_shutdown_fn plugin_shutdown = nullptr;
  brelt_actor_factory_new_fn factory_new = nullptr;
  brelt_actor_factory_free_fn factory_free = nullptr;
  brelt_actor_run_fn run = nullptr;
  brelt_actor_instance_fn cancel = nullptr;
  brelt_actor_instance_fn grace_deadline = nullptr;
  brelt_actor_instance_fn instance_free = nullptr;
};

// The library stays loaded for the life of the process: a plug-in may leave
// process-wide state (a logger, pooled sidecars) that must not be unmapped.
std::expected<PluginExports, std::string> load_plugin(const std::filesystem::path& path);

}  // namespace korvane::devhost
