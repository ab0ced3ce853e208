// The actor worker: the one task per instance that serves the loop's jobs,
// one at a time and in order. It owns the instance's VM (brought up by the
// first action that finds none) and the action layer's live state, serves
// preview requests without ever starting a VM, and shuts the VM down on
// sleep, destroy and at its own end. The loop spawns whatever WorkerFactory
// its factory holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/actor_job.hpp"
#include "actor-plugin/factory_config.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "brelt/actor_abi.h"
#include "runtime/cancellation.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "runtime/mpsc.hpp"

namespace korvane::plugin {

// The instance's exit report, sent once: when the last holder lets go (the
// instance task, its worker and the root file handler of the worker's VMs,
// so it comes after every host context copy they made is released), or at
// once through `report_now` when the worker is dropped unfinished.
class ExitHold {
 public:
  explicit ExitHold(std::function<void(std::uint32_t)> report) : report_(std::move(report)) {}
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
  ~ExitHold() { report_now(); }
  void set_status(std::uint32_t status) { status_ = status; }
  void report_now() {
    if (!reported_.exchange(true)) report_(status_.load());
  }

 private:
  std::function<void(std::uint32_t)> report_;
  std::atomic<std::uint32_t> status_{BRELT_STATUS_DROPPED};
  std::atomic<bool> reported_{false};
};

struct WorkerArgs {
  HostCtx ctx;  // the worker's own reference
  rt::Receiver<ActorJob> jobs;
  rt::CancellationToken token;
  std::string sidecar_path;
  std::string plugin_id;
  ConfigHandle config;
  std::shared_ptr<ExitHold> exit_hold;  // none in tests
};

using WorkerFactory = std::function<boost::asio::awaitable<void>(WorkerArgs)>;

// Serves jobs until the token is cancelled or the queue is closed and
// empty. A job still running when the token is cancelled is ended and
// answered as `answer_unavailable` does, as are the jobs still queued.
boost::asio::awaitable<void> actor_worker(WorkerArgs args, std::shared_ptr<vm::VmLauncher> launcher);
WorkerFactory make_actor_worker(std::shared_ptr<vm::VmLauncher> launcher);
// The actor worker over the VM client: what every factory runs by default.
WorkerFactory default_worker();

// The stand-in while no VM launcher is plugged in: an action is answered "korvane action not implemented yet: {name}" (or
// "malformed action event payload"), an HTTP request with status 404, sleep
// and destroy with an empty success.
boost::asio::awaitable<void> placeholder_worker(WorkerArgs args);

// The answer to a job no worker will serve: "korvane actor worker
// unavailable" for actions and HTTP requests, an empty success otherwise.
void answer_unavailable(const HostCtx& ctx, const ActorJob& job);

// The 404 reply record with no headers and no body.
abi::Bytes http_not_found();

}  // namespace korvane::plugin
