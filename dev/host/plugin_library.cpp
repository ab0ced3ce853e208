/*
 * Opens a plug-in with dlopen, fills a table of function pointers from its exports and checks its
 * ABI before handing the table out. Each failure comes back as text, and a library that opened but
 * was refused is closed again. On success the handle is not returned, so a caller has no means of
 * unloading the library.
 */
#include "plugin_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace korvane::devhost {

namespace {

// Looks up one export. `error` keeps the first missing name, since later misses find it already
// filled.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& error) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (out == nullptr && error.empty()) error = fmt::format("missing export {}", name);
  return out != nullptr;
}

}  // namespace

std::expected<PluginExports, std::string> load_plugin(const std::filesystem::path& path) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("dlopen {}: {}", path.string(), why ? why : "unknown error"));
  }
  PluginExports e;
  std::string error;
  resolve(handle, "brelt_actor_abi_magic", e.abi_magic, error);
  resolve(handle, "brelt_actor_abi_version", e.abi_version, error);
  resolve(handle, "brelt_actor_plugin_init", e.plugin_init, error);
  resolve(handle, "brelt_actor_plugin_shutdown", e.plugin_shutdown, error);
  resolve(handle, "brelt_actor_factory_new", e.factory_new, error);
  resolve(handle, "brelt_actor_factory_free", e.factory_free, error);
  resolve(handle, "brelt_actor_run", e.run, error);
  resolve(handle, "brelt_actor_cancel", e.cancel, error);
  resolve(handle, "brelt_actor_grace_deadline", e.grace_deadline, error);
  resolve(handle, "brelt_actor_instance_free", e.instance_free, error);
  // The checks call into the library, so they wait until every lookup has succeeded.
  if (error.empty()) {
    if (const auto magic = e.abi_magic(); magic != BRELT_ACTOR_ABI_MAGIC)
      error = fmt::format("ABI magic mismatch: {:#018x}, expected {:#018x}", magic, BRELT_ACTOR_ABI_MAGIC);
    else if (const auto version = e.abi_version(); version != BRELT_ACTOR_ABI_VERSION)
      error = fmt::format("ABI version mismatch: {}, expected {}", version, BRELT_ACTOR_ABI_VERSION);
  }
  if (!error.empty()) {
    dlclose(handle);
    return std::unexpected(error);
  }
  return e;
}

}  // namespace korvane::devhost
