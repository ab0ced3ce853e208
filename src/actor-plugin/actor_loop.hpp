// The body of an instance task: prepare the database, start the worker, tell
// the engine the instance is ready, then read engine events one at a time,
// answering what needs no work and queueing the rest for the worker, until
// the instance is cancelled or the event stream ends.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/factory_config.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/worker.hpp"
#include "runtime/cancellation.hpp"

namespace korvane::plugin {

// The worker keeps `exit_hold` until it is gone, also when the loop itself
// is dropped first, so the exit report follows its teardown.
boost::asio::awaitable<void> actor_loop(HostCtx ctx, rt::CancellationToken token, std::string sidecar_path,
                                        std::string plugin_id, ConfigHandle config, WorkerFactory worker,
                                        std::shared_ptr<ExitHold> exit_hold = {});

}  // namespace korvane::plugin
