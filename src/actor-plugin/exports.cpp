// The ten functions the engine calls, with C linkage. Each forwards to its
// body in plugin_objects.cpp, which catches everything.
#include "actor-plugin/plugin_objects.hpp"

using korvane::plugin::Factory;
using korvane::plugin::Instance;
using korvane::plugin::Plugin;

namespace {
std::string_view text(const std::uint8_t* data, std::uint64_t len) {
  return len == 0 ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(data), len);
}
}  // namespace

extern "C" {

uint64_t brelt_actor_abi_magic(void) { return BRELT_ACTOR_ABI_MAGIC; }

uint32_t brelt_actor_abi_version(void) { return BRELT_ACTOR_ABI_VERSION; }

BreltActorPlugin* brelt_actor_plugin_init(OwnedBuf* err) {
  return reinterpret_cast<BreltActorPlugin*>(korvane::plugin::plugin_init(err));
}

void brelt_actor_plugin_shutdown(BreltActorPlugin* plugin) {
  korvane::plugin::plugin_shutdown(reinterpret_cast<Plugin*>(plugin));
}

BreltActorFactory* brelt_actor_factory_new(BreltActorPlugin* plugin, const uint8_t* config, uint64_t config_len,
                                           const uint8_t* sidecar_path, uint64_t sidecar_path_len, OwnedBuf* err) {
  return reinterpret_cast<BreltActorFactory*>(korvane::plugin::factory_new(
      reinterpret_cast<Plugin*>(plugin), text(config, config_len), text(sidecar_path, sidecar_path_len), err));
}

void brelt_actor_factory_free(BreltActorFactory* factory) {
  korvane::plugin::factory_free(reinterpret_cast<Factory*>(factory));
}

BreltActorInstance* brelt_actor_run(BreltActorFactory* factory, const HostApi* api, brelt_exit_fn on_exit,
                                    void* user) {
  return reinterpret_cast<BreltActorInstance*>(
      korvane::plugin::run(reinterpret_cast<Factory*>(factory), api, on_exit, user));
}

void brelt_actor_cancel(BreltActorInstance* instance) {
  korvane::plugin::cancel(reinterpret_cast<Instance*>(instance));
}

void brelt_actor_grace_deadline(BreltActorInstance* instance) {
  korvane::plugin::grace_deadline(reinterpret_cast<Instance*>(instance));
}

void brelt_actor_instance_free(BreltActorInstance* instance) {
  korvane::plugin::instance_free(reinterpret_cast<Instance*>(instance));
}

}  // extern "C"
