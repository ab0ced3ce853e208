// GCC 12 misreads the sized operator delete of Asio's coroutine frames as a
// mismatch once frames are inlined, and values moved through select as
// uninitialised (known false positives).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "actor-plugin/worker.hpp"

#include "actor-plugin-abi/action_payload.hpp"
#include "runtime/select.hpp"

namespace korvane::plugin {

void answer_unavailable(const HostCtx& ctx, const ActorJob& job) {
  if (std::holds_alternative<job::Action>(job) || std::holds_alternative<job::Http>(job))
    ctx.reply_err(request_id_of(job), "korvane actor worker unavailable");
  else
    ctx.reply_ok(request_id_of(job), {});
}

abi::Bytes http_not_found() {
  // {"status": 404, "headers": {}, "body": h''}
  return {0xA3, 0x66, 's', 't', 'a', 't', 'u', 's', 0x19, 0x01, 0x94, 0x67, 'h', 'e', 'a',
          'd',  'e',  'r', 's', 0xA0, 0x64, 'b', 'o', 'd', 'y', 0x40};
}

boost::asio::awaitable<void> placeholder_worker(WorkerArgs args) {
  for (;;) {
    auto next = co_await rt::select(args.token.on_cancelled(), args.jobs.on_recv());
    if (next.index() == 0) break;
    auto job = std::get<1>(std::move(next));
    if (!job) break;
    const HostCtx& ctx = args.ctx;
    std::visit(
        [&](auto& j) {
          using J = std::decay_t<decltype(j)>;
          if constexpr (std::is_same_v<J, job::Action>) {
            auto action = abi::portable::decode_action_payload(j.payload);
            ctx.reply_err(j.request_id, action ? "korvane action not implemented yet: " + action->name
                                               : std::string("malformed action event payload"));
          } else if constexpr (std::is_same_v<J, job::Http>) {
            ctx.reply_ok(j.request_id, http_not_found());
          } else {
            ctx.reply_ok(j.request_id, {});
          }
        },
        *job);
  }
  // Jobs still queued are answered, not dropped: nobody else will.
  args.jobs.close();
  for (auto job = args.jobs.try_recv(); job; job = args.jobs.try_recv())
    answer_unavailable(args.ctx, *job);
}

}  // namespace korvane::plugin
