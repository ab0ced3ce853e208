#include "actor-plugin/plugin_objects.hpp"

#include <exception>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "actor-plugin-abi/owned_buf.hpp"
#include "actor-plugin/actor_loop.hpp"
#include "actor-plugin/logger.hpp"
#include "util/text.hpp"

namespace korvane::plugin {

namespace {

void write_error(OwnedBuf* err, std::string_view text) {
  if (err == nullptr) return;
  try {
    *err = abi::owned_buf::from_text(text);
  } catch (...) {
    *err = abi::owned_buf::empty();
  }
}

// Cancels the instance's token when the task is dropped unfinished, so the
// detached worker stops too.
struct CancelOnDrop {
  rt::CancellationToken token;
  bool armed = true;
  ~CancelOnDrop() {
    if (armed) token.cancel();
  }
};

// The exit is reported when the instance task and everything its worker
// left running are gone: an instance dropped by the grace deadline still
// reports after the worker has torn its VM down.
boost::asio::awaitable<void> instance_task(ExitGuard guard, HostCtx ctx, rt::CancellationToken token,
                                           std::string sidecar_path, std::string plugin_id, ConfigHandle config,
                                           WorkerFactory worker) {
  auto exit = std::make_shared<ExitHold>(
      [guard = std::make_shared<ExitGuard>(std::move(guard))](std::uint32_t status) { guard->report(status); });
  CancelOnDrop on_drop{token};
  co_await actor_loop(std::move(ctx), std::move(token), std::move(sidecar_path), std::move(plugin_id),
                      std::move(config), std::move(worker), exit);
  on_drop.armed = false;
  exit->set_status(BRELT_STATUS_OK);
}

}  // namespace

void ExitReport::report(std::uint32_t status) {
  if (reported_.exchange(true)) return;
  const SendResult result{status, 0, abi::owned_buf::empty()};
  on_exit_(user_, &result);
}

bool TaskSlot::abort() const {
  std::lock_guard lock(mu_);
  if (!task_) return false;
  task_->abort();
  return true;
}

bool TaskSlot::put(rt::Task<void> task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  task_ = std::move(task);
  return true;
}

void TaskSlot::close() {
  std::optional<rt::Task<void>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(task_);
}

std::shared_ptr<TaskSlot> TaskSlots::add() {
  auto slot = std::make_shared<TaskSlot>();
  std::lock_guard lock(mu_);
  if (closed_) {
    slot->close();
    return slot;
  }
  // Forget ended instances now and then so the list stays as long as the live ones.
  if (slots_.size() >= 64 && (slots_.size() & (slots_.size() - 1)) == 0)
    std::erase_if(slots_, [](const auto& w) { return w.expired(); });
  slots_.push_back(slot);
  return slot;
}

void TaskSlots::close_all() {
  std::vector<std::weak_ptr<TaskSlot>> slots;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    slots.swap(slots_);
  }
  for (auto& w : slots)
    if (auto slot = w.lock()) slot->close();
}

std::string new_plugin_id() {
  thread_local boost::uuids::random_generator gen;
  return "korvane-plugin-" + boost::uuids::to_string(gen());
}

Plugin* plugin_init(OwnedBuf* err) {
  try {
    install_logger_from_env();
    std::unique_ptr<rt::Runtime> runtime;
    try {
      runtime = std::make_unique<rt::Runtime>();
    } catch (const std::system_error& e) {
      write_error(err, std::string("build plugin runtime: ") + e.what());
      return nullptr;
    } catch (...) {
      write_error(err, "panic building plugin runtime");
      return nullptr;
    }
    return new Plugin{std::move(runtime), new_plugin_id()};
  } catch (...) {
    write_error(err, "panic initialising plugin");
    return nullptr;
  }
}

void plugin_shutdown(Plugin* plugin) {
  if (plugin == nullptr) return;
  try {
    plugin->tasks->close_all();
    plugin->runtime->shutdown();  // every live instance task is dropped: status 3
    delete plugin;
  } catch (...) {
  }
}

Factory* factory_new(Plugin* plugin, std::string_view config, std::string_view sidecar_path, OwnedBuf* err,
                     WorkerFactory worker) {
  try {
    if (plugin == nullptr) {
      write_error(err, "null plugin handle");
      return nullptr;
    }
    auto parsed = parse_factory_config(util::utf8_lossy(config));
    if (!parsed) {
      log_line(spdlog::level::debug, log_target::config, "factory configuration rejected",
               {{"error", parsed.error()}});
      write_error(err, "parse config_json: korvane config JSON parse error");
      return nullptr;
    }
    return new Factory{plugin->runtime->executor(), util::utf8_lossy(sidecar_path), plugin->id, std::move(*parsed),
                       std::move(worker), plugin->tasks};
  } catch (...) {
    write_error(err, "panic creating factory");
    return nullptr;
  }
}

void factory_free(Factory* factory) {
  try {
    delete factory;
  } catch (...) {
  }
}

Instance* run(Factory* factory, const HostApi* api, brelt_exit_fn on_exit, void* user) {
  bool adopted = false;
  std::shared_ptr<ExitReport> report;
  try {
    report = std::make_shared<ExitReport>(on_exit, user);
    auto instance = std::make_unique<Instance>();
    instance->task = factory->tasks->add();
    (void)api->retain(api->ctx);
    HostCtx ctx = HostCtx::adopt(*api);  // from here on, its destructor releases
    adopted = true;
    rt::CancellationToken clone = instance->token;
    ExitGuard guard(report);
    instance->task->put(rt::spawn(factory->executor,
                                  instance_task(std::move(guard), std::move(ctx), std::move(clone),
                                                factory->sidecar_path, factory->plugin_id, factory->config,
                                                factory->worker)));
    return instance.release();
  } catch (...) {
    try {
      if (!adopted) api->release(api->ctx);
      // A task that was created and dropped has reported status 3 already.
      if (report)
        report->report(BRELT_STATUS_RUN_FAILED);
      else
        ExitReport(on_exit, user).report(BRELT_STATUS_RUN_FAILED);
      return new Instance{};
    } catch (...) {
      return nullptr;
    }
  }
}

void cancel(Instance* instance) {
  if (instance == nullptr) return;
  try {
    instance->token.cancel();
  } catch (...) {
  }
}

void grace_deadline(Instance* instance) {
  if (instance == nullptr) return;
  try {
    // Abort first, so the loop more often unwinds at its current wait than
    // wakes for the cancellation and ends normally; either way it reports once.
    if (instance->task) instance->task->abort();
    instance->token.cancel();
  } catch (...) {
  }
}

void instance_free(Instance* instance) {
  try {
    delete instance;  // forgets the handles; the task goes on
  } catch (...) {
  }
}

}  // namespace korvane::plugin
