// The seam between the actor loop and the worker that serves its jobs. The
// loop spawns whatever WorkerFactory its factory holds; until the real
// worker lands, `placeholder_worker` answers every job without a VM.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/actor_job.hpp"
#include "actor-plugin/factory_config.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"

namespace korvane::plugin {

struct WorkerArgs {
  HostCtx ctx;  // the worker's own reference
  rt::Receiver<ActorJob> jobs;
  rt::CancellationToken token;
  std::string sidecar_path;
  std::string plugin_id;
  ConfigHandle config;
};

using WorkerFactory = std::function<boost::asio::awaitable<void>(WorkerArgs)>;

// Serves jobs one at a time until cancelled or the queue ends: an action is
// answered "korvane action not implemented yet: {name}" (or "malformed action
// event payload"), an HTTP request with status 404, sleep and destroy with an
// empty success. Jobs still queued at the end get `answer_unavailable`.
boost::asio::awaitable<void> placeholder_worker(WorkerArgs args);

// The answer to a job no worker will serve: "korvane actor worker
// unavailable" for actions and HTTP requests, an empty success otherwise.
void answer_unavailable(const HostCtx& ctx, const ActorJob& job);

// The 404 reply record with no headers and no body.
abi::Bytes http_not_found();

}  // namespace korvane::plugin
