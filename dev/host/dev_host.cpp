/*
 * Loads a plug-in, makes factories on it and runs actors, each with a database file under the data
 * folder. Control goes from open() through new_factory() to launch(), which first sweeps out
 * finished served instances. One mutex covers the instance list and the problems kept from freed
 * instances, while two process-wide counters are compared with their values at construction.
 * Teardown shuts the plug-in down, frees the factories, fails outstanding event requests and then
 * drains the completer.
 */
#include "dev_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace korvane::devhost {

namespace {

// Releases the buffer as well, so an error can be read once. Faults in the record are appended: a
// record the plug-in left zeroed gives " [OwnedBuf with null data] [OwnedBuf with null free]".
std::string take_error(OwnedBuf& err) {
  std::vector<std::string> faults;
  std::string text = as_text(take_plugin_buf(&err, faults));
  for (const auto& f : faults) text += fmt::format(" [{}]", f);
  return text;
}

std::filesystem::path fresh_data_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-host-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so tmpl itself holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
  return tmpl;
}

}  // namespace

// completer_ reads the member options_, since the parameter has been moved from by then; this
// relies on options_ being declared before completer_.
DevHost::DevHost(PluginExports exports, HostOptions options, std::uint64_t seed)
    : exports_(exports),
      options_(std::move(options)),
      seed_(seed),
      trapped_at_start_(trapped_slot_calls()),
      bad_releases_at_start_(host_buffer_bad_releases()),
      completer_(seed, options_.completer_threads) {}

std::expected<std::unique_ptr<DevHost>, std::string> DevHost::open(const std::filesystem::path& plugin,
                                                                   HostOptions options) {
  auto exports = load_plugin(plugin);
  if (!exports) return std::unexpected(exports.error());
  if (options.data_dir.empty()) options.data_dir = fresh_data_dir();
  std::filesystem::create_directories(options.data_dir);
  // Zero means "pick one", so the low bit is set to keep a random seed from being zero: 6 becomes
  // 7.
  const std::uint64_t seed = options.seed != 0 ? options.seed : std::random_device{}() | 1;
  std::unique_ptr<DevHost> host(new DevHost(*exports, std::move(options), seed));
  OwnedBuf err{};
  // The host exists before the plug-in starts, so a failed init is cleaned up by the destructor,
  // where a null plugin_ skips the shutdown call.
  host->plugin_ = host->exports_.plugin_init(&err);
  if (host->plugin_ == nullptr) return std::unexpected("brelt_actor_plugin_init: " + take_error(err));
  return host;
}

DevHost::~DevHost() {
  shutdown_plugin();
  for (auto* factory : factories_) exports_.factory_free(factory);
  // Gives a next_event still waiting its completion; drain() then waits until that has run. The
  // instances themselves go later, but before completer_, whose threads they may need to finish
  // their SQL.
  for (auto& instance : instances_) instance->fail_pending_event();
  completer_.drain();
}

std::expected<BreltActorFactory*, std::string> DevHost::new_factory(std::string_view config,
                                                                    std::string_view sidecar_path) {
  OwnedBuf err{};
  BreltActorFactory* factory = exports_.factory_new(
      plugin_, reinterpret_cast<const std::uint8_t*>(config.data()), config.size(),
      reinterpret_cast<const std::uint8_t*>(sidecar_path.data()), sidecar_path.size(), &err);
  if (factory == nullptr) return std::unexpected(take_error(err));
  factories_.push_back(factory);
  return factory;
}

void DevHost::free_factory(BreltActorFactory* factory) {
  auto it = std::find(factories_.begin(), factories_.end(), factory);
  // A factory no longer listed is ignored, and a listed one is erased first, so the destructor
  // does not free it again.
  if (it == factories_.end()) return;
  factories_.erase(it);
  exports_.factory_free(factory);
}

HostInstance& DevHost::run(BreltActorFactory* factory, std::string actor_id, ActorOptions options) {
  // The reference is backed by instances_ alone: with options.deliver set, a later launch() may
  // free the instance once it has finished.
  return *launch(factory, std::move(actor_id), std::move(options));
}

std::shared_ptr<HostInstance> DevHost::launch(BreltActorFactory* factory, std::string actor_id,
                                              ActorOptions options) {
  reclaim_finished();
  auto db = ActorDb::open(options_.data_dir / (actor_id + ".sqlite3"));
  if (!db) throw std::runtime_error(db.error());
  auto instance =
      std::make_shared<HostInstance>(exports_, completer_, std::move(actor_id), std::move(*db), std::move(options));
  {
    std::lock_guard lock(instances_mu_);
    // Listed before it starts: finished() needs an exit report, so a concurrent reclaim leaves it
    // in place.
    instances_.push_back(instance);
  }
  instance->start(factory);
  return instance;
}

std::size_t DevHost::reclaim_finished() {
  constexpr std::size_t kept_problems = 1000;  // a faulty plug-in must not grow this without bound
  // Declared outside the locked block so that the instances are destroyed after the lock goes;
  // their destructor calls the plug-in and may wait for SQL.
  std::list<std::shared_ptr<HostInstance>> finished;
  {
    std::lock_guard lock(instances_mu_);
    for (auto it = instances_.begin(); it != instances_.end();) {
      // Taken before the splice, which moves the node into the other list and would lead the loop
      // there.
      auto next = std::next(it);
      if ((*it)->served() && (*it)->finished()) {
        for (auto& p : (*it)->check())
          if (freed_problems_.size() < kept_problems) freed_problems_.push_back(std::move(p));
        finished.splice(finished.end(), instances_, it);
      }
      it = next;
    }
  }
  return finished.size();  // freed here unless a caller still holds one
}

std::optional<std::string> DevHost::remove_database(const std::string& actor_id) {
  const auto db = options_.data_dir / (actor_id + ".sqlite3");
  for (const auto* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(db.string() + suffix, ec);
    // A file that does not exist sets no error, so absent suffixes are passed over. The first real
    // failure ends the loop and leaves the later files.
    if (ec) return fmt::format("removing {}{}: {}", db.string(), suffix, ec.message());
  }
  return std::nullopt;
}

void DevHost::shutdown_plugin() {
  if (plugin_ == nullptr) return;
  // The pointer is cleared before the call, so the destructor's own call does nothing after an
  // explicit shutdown.
  exports_.plugin_shutdown(std::exchange(plugin_, nullptr));
}

std::vector<std::string> DevHost::check() const {
  std::lock_guard lock(instances_mu_);
  std::vector<std::string> out = freed_problems_;
  for (const auto& instance : instances_) {
    auto problems = instance->check();
    out.insert(out.end(), problems.begin(), problems.end());
  }
  // Reported as growth since this host was built: 3 at the start and 5 now gives 2. The counters
  // are process-wide, so hosts alive together see each other's.
  if (const auto n = trapped_slot_calls() - trapped_at_start_; n != 0)
    out.push_back(fmt::format("{} calls of unused host slots", n));
  if (const auto n = host_buffer_bad_releases() - bad_releases_at_start_; n != 0)
    out.push_back(fmt::format("{} host buffers released twice or never handed out", n));
  return out;
}

}  // namespace korvane::devhost
