#include "actor-plugin/actor_loop.hpp"

#include "actor-plugin/host_sql.hpp"
#include "actor-plugin/logger.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::plugin {

namespace {

constexpr std::string_view not_supported = "event not supported by korvane actor";

// Answers or queues one event; the payload of every kind but 0 and 1 is dropped unread.
void handle_event(const HostCtx& ctx, const rt::UnboundedSender<ActorJob>& jobs, HostEvent ev) {
  auto queue = [&](ActorJob job) {
    if (auto refused = jobs.send(std::move(job)); !refused) answer_unavailable(ctx, refused.error());
  };
  switch (ev.kind) {
    case BRELT_EVENT_ACTION:
      return queue(job::Action{ev.request_id, std::move(ev.payload)});
    case BRELT_EVENT_HTTP:
      return queue(job::Http{ev.request_id, std::move(ev.payload)});
    case BRELT_EVENT_SLEEP:
      return queue(job::Sleep{ev.request_id});
    case BRELT_EVENT_DESTROY:
      return queue(job::Destroy{ev.request_id});
    case 2:
    case 3:
    case 7:
    case 10:
      return ctx.reply_ok(ev.request_id, {});
    case 5:
    case 6:
      return ctx.reply_err(ev.request_id, not_supported);
    default:  // 4 and above 10: no answer
      return;
  }
}

// The worker's frame, with its arguments, is gone before `exit_hold` is. A
// worker dropped unfinished (the runtime shut down) reports at once: its VM
// is never torn down, so its root file handler would hold the report forever.
boost::asio::awaitable<void> hold_while(boost::asio::awaitable<void> worker, std::shared_ptr<ExitHold> exit_hold) {
  struct ReportIfDropped {
    ExitHold* hold;
    ~ReportIfDropped() {
      if (hold) hold->report_now();
    }
  } dropped{exit_hold.get()};
  co_await std::move(worker);
  dropped.hold = nullptr;
}

}  // namespace

boost::asio::awaitable<void> actor_loop(HostCtx ctx, rt::CancellationToken token, std::string sidecar_path,
                                        std::string plugin_id, ConfigHandle config, WorkerFactory worker,
                                        std::shared_ptr<ExitHold> exit_hold) {
  if (ctx.needs_migration()) {
    if (auto migrated = co_await persistence::migrate(ctx); !migrated) {
      // The actor still starts; statements on a missing table fail on their own.
      log_line(spdlog::level::err, log_target::persistence, migrated.error());
      ctx.log(3, migrated.error());
    }
  }

  auto [jobs, queue] = rt::unbounded<ActorJob>();
  WorkerArgs args{ctx, std::move(queue), token, std::move(sidecar_path), std::move(plugin_id), std::move(config),
                  exit_hold};
  auto worker_task = rt::spawn(rt::Executor::current(), hold_while(worker(std::move(args)), std::move(exit_hold)));
  ctx.ready();

  for (;;) {
    auto pending = ctx.request_next_event();
    auto next = co_await rt::select(token.on_cancelled(), pending.on_recv());
    if (next.index() == 0) break;  // the outstanding request is abandoned
    auto result = std::get<1>(std::move(next));
    auto event = host_ctx::decode_event(result ? std::move(*result) : HostResult());
    if (!event) break;
    handle_event(ctx, jobs, std::move(*event));
  }

  { auto closing = std::move(jobs); }  // the worker drains what is queued, then ends
  (void)co_await worker_task.join();
}

}  // namespace korvane::plugin
