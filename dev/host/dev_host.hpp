// The development host: loads a plug-in as the engine does and runs actors
// on it, each with its own host table, SQLite file and record. Integration
// tests drive it directly; the korvane-host CLI drives it from a script.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completer.hpp"
#include "host_instance.hpp"
#include "plugin_library.hpp"

namespace korvane::devhost {

struct HostOptions {
  std::filesystem::path data_dir;  // actor databases; empty: a fresh temporary folder
  std::uint64_t seed = 0;          // 0: a random seed
  unsigned completer_threads = 2;
};

class DevHost {
 public:
  // Loads the plug-in and calls brelt_actor_plugin_init.
  static std::expected<std::unique_ptr<DevHost>, std::string> open(const std::filesystem::path& plugin,
                                                                   HostOptions options = {});
  // Shuts the plug-in down when still up, then answers what is left.
  ~DevHost();
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  const PluginExports& exports() const { return exports_; }
  BreltActorPlugin* plugin() const { return plugin_; }
  std::uint64_t seed() const { return seed_; }

  std::expected<BreltActorFactory*, std::string> new_factory(std::string_view config, std::string_view sidecar_path);
  void free_factory(BreltActorFactory* factory);

  HostInstance& run(BreltActorFactory* factory, std::string actor_id, ActorOptions options = {});
  // The same, shared with the caller. A served instance (options.deliver)
  // is freed, its database closed, once it has finished and the caller has
  // let go; others stay until the host goes, for their records.
  std::shared_ptr<HostInstance> launch(BreltActorFactory* factory, std::string actor_id, ActorOptions options = {});
  // Frees the finished served instances (their problems are kept for
  // check()); the number freed. launch() does this too.
  std::size_t reclaim_finished();

  // Removes the database files of `actor_id` (an engine forgets a destroyed
  // actor); the reason when one stays. Only once its instances have ended.
  std::optional<std::string> remove_database(const std::string& actor_id);

  // brelt_actor_plugin_shutdown (once). Factories stay until the host goes.
  void shutdown_plugin();

  // Every problem seen: instance faults, unbalanced references, missing or
  // repeated exit reports, trapped slots, host buffers released twice. Call
  // after the instances have ended.
  std::vector<std::string> check() const;

 private:
  DevHost(PluginExports exports, HostOptions options, std::uint64_t seed);

  PluginExports exports_;
  HostOptions options_;
  std::uint64_t seed_;
  std::uint64_t trapped_at_start_;
  std::size_t bad_releases_at_start_;
  Completer completer_;
  BreltActorPlugin* plugin_ = nullptr;
  std::vector<BreltActorFactory*> factories_;
  mutable std::mutex instances_mu_;
  std::list<std::shared_ptr<HostInstance>> instances_;
  std::vector<std::string> freed_problems_;  // of instances already freed
};

}  // namespace korvane::devhost
