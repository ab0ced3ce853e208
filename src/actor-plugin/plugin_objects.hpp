// The three objects the engine holds as opaque pointers (the plug-in, a
// factory, an instance), the exit guard that reports an instance's end
// exactly once, and the C++ bodies of the exports (exports.cpp only wraps
// them for the C ABI, so tests can drive them without the shared library).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "actor-plugin/factory_config.hpp"
#include "actor-plugin/worker.hpp"
#include "brelt/actor_abi.h"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace korvane::plugin {

// The abort handle of one instance task. A task handle must not outlive the
// runtime it ran on, and the engine may free an instance after shutting the
// plug-in down, so shutdown empties every slot first.
class TaskSlot {
 public:
  bool abort() const;  // false when there is no task (any more)
  bool put(rt::Task<void> task);  // false once closed
  void close();

 private:
  mutable std::mutex mu_;
  std::optional<rt::Task<void>> task_;
  bool closed_ = false;
};

// The task slots of one plug-in's instances.
class TaskSlots {
 public:
  std::shared_ptr<TaskSlot> add();
  void close_all();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<TaskSlot>> slots_;
  bool closed_ = false;
};

struct Plugin {
  std::unique_ptr<rt::Runtime> runtime;
  std::string id;  // "korvane-plugin-" and a version-4 UUID
  std::shared_ptr<TaskSlots> tasks = std::make_shared<TaskSlots>();
};

struct Factory {
  rt::Executor executor;  // safe to use after the plug-in's shutdown
  std::string sidecar_path;
  std::string plugin_id;
  ConfigHandle config;
  WorkerFactory worker;
  std::shared_ptr<TaskSlots> tasks;
};

struct Instance {
  rt::CancellationToken token;
  std::shared_ptr<TaskSlot> task;  // null when brelt_actor_run failed
};

// The exit report of one instance: the first `report` calls on_exit, later
// ones do nothing.
class ExitReport {
 public:
  ExitReport(brelt_exit_fn on_exit, void* user) : on_exit_(on_exit), user_(user) {}
  void report(std::uint32_t status);

 private:
  brelt_exit_fn on_exit_;
  void* user_;
  std::atomic<bool> reported_{false};
};

// Owned by the instance task: reports status 3 when the task is destroyed
// before it reported its end.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<ExitReport> report) : report_(std::move(report)) {}
  ExitGuard(ExitGuard&&) noexcept = default;
  ExitGuard& operator=(ExitGuard&&) = delete;
  ~ExitGuard() {
    if (report_) report_->report(BRELT_STATUS_DROPPED);
  }
  void report(std::uint32_t status) { std::exchange(report_, nullptr)->report(status); }

 private:
  std::shared_ptr<ExitReport> report_;
};

// New UUIDs per call: "korvane-plugin-xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_plugin_id();

// The export bodies. Each catches everything; `err` may be null.
Plugin* plugin_init(OwnedBuf* err);
void plugin_shutdown(Plugin* plugin);
Factory* factory_new(Plugin* plugin, std::string_view config, std::string_view sidecar_path, OwnedBuf* err,
                     WorkerFactory worker = default_worker());
void factory_free(Factory* factory);
Instance* run(Factory* factory, const HostApi* api, brelt_exit_fn on_exit, void* user);
void cancel(Instance* instance);
void grace_deadline(Instance* instance);
void instance_free(Instance* instance);

}  // namespace korvane::plugin
