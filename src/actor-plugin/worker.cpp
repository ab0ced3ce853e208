#include "actor-plugin/worker.hpp"

#include <expected>
#include <map>
#include <optional>
#include <utility>

#include "actor-plugin-abi/action_payload.hpp"
#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "actor-plugin/actions/dispatch.hpp"
#include "actor-plugin/actions/vars.hpp"
#include "actor-plugin/http/preview_proxy.hpp"
#include "actor-plugin/logger.hpp"
#include "actor-plugin/vm/bringup.hpp"
#include "actor-plugin/vm/korvane_vm.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::plugin {

void answer_unavailable(const HostCtx& ctx, const ActorJob& job) {
  if (std::holds_alternative<job::Action>(job) || std::holds_alternative<job::Http>(job))
    ctx.reply_err(request_id_of(job), "korvane actor worker unavailable");
  else
    ctx.reply_ok(request_id_of(job), {});
}

abi::Bytes http_not_found() { return http::encode_resp(404, {}, {}); }

namespace {

struct FramedAction {
  std::string name;
  util::HeldBytes args;
};

// The arguments, a file's content among them, stay in the host's buffer.
std::expected<FramedAction, std::string> split_action(util::HeldBytes payload) {
  auto head = abi::portable::decode_action_head(payload.bytes());
  if (!head) return std::unexpected(std::move(head.error()));
  payload.drop_front(head->args_at);
  return FramedAction{std::move(head->name), std::move(payload)};
}

// Answers what is still queued: nobody else will.
void drain(const HostCtx& ctx, rt::Receiver<ActorJob>& jobs) {
  jobs.close();
  for (auto job = jobs.try_recv(); job; job = jobs.try_recv()) answer_unavailable(ctx, *job);
}

class Worker {
 public:
  Worker(WorkerArgs& args, std::shared_ptr<vm::VmLauncher> launcher)
      : args_(args), launcher_(std::move(launcher)) {}

  boost::asio::awaitable<void> serve(ActorJob job) {
    co_await drop_lost_vm();
    co_await std::visit([this](auto& j) { return serve_one(std::move(j)); }, job);
  }

  // After a served job, outside the race with the token: the job has
  // answered, so an abort here must not answer its request a second time.
  boost::asio::awaitable<void> after_job() { co_await drop_lost_vm(); }

  // Before the worker's state goes: a bring-up still running finishes (or
  // undoes itself, as the token is cancelled), then the VM is shut down.
  boost::asio::awaitable<void> end() {
    if (bringup_) {
      auto created = co_await bringup_->join();
      bringup_.reset();
      if (created && *created) adopt(std::move(**created));
    }
    co_await shut_down("error");
  }

 private:
  const HostCtx& ctx() const { return args_.ctx; }

  // A VM whose sidecar connection has ended can only fail: shut it down as
  // the worker's end would, so the next action brings a fresh one up (and
  // the pool a fresh sidecar) as after a sleep.
  boost::asio::awaitable<void> drop_lost_vm() {
    if (vm_ && vm_->connection_lost()) co_await shut_down("error");
  }

  // Bring-up and shutdown run in tasks of their own, which the job only
  // waits for: a job ended by the instance's cancellation must not cut them
  // off half-way (the VM's registry entries, pool share and host context
  // copies would stay behind). The end sequence waits for them in turn.
  boost::asio::awaitable<std::optional<std::string>> ensure_vm() {
    if (vm_) co_return std::nullopt;
    if (!bringup_) {
      auto config = vm::build_config(args_.sidecar_path, args_.ctx, *args_.config, args_.plugin_id, args_.exit_hold);
      bringup_ = rt::spawn(rt::Executor::current(), bring_up(launcher_, std::move(config), args_.token));
    }
    auto created = co_await bringup_->join();
    bringup_.reset();
    if (!created) co_return created.error().message;
    if (!*created) co_return created->error().chain_text();
    adopt(std::move(**created));
    co_return std::nullopt;
  }

  static vm::VmOp<vm::VmHandle> bring_up(std::shared_ptr<vm::VmLauncher> launcher, client::KorvaneConfig config,
                                         rt::CancellationToken token) {
    co_return co_await launcher->create(std::move(config), std::move(token));
  }

  void adopt(vm::VmHandle vm) {
    vm_ = std::move(vm);
    if (auto payload = abi::codec::encode_broadcast(std::map<std::string, int>{}))
      ctx().broadcast("vmBooted", std::move(*payload));
    else
      log_line(spdlog::level::warn, log_target::vm, "failed to encode vmBooted broadcast",
               {{"error", payload.error().chain_text()}});
  }

  boost::asio::awaitable<void> shut_down(std::string_view reason) {
    vars_.clear();
    if (!shutdown_ && vm_)
      shutdown_ = rt::spawn(rt::Executor::current(), shut_down_vm(args_.ctx, std::move(vm_), std::string(reason)));
    if (!shutdown_) co_return;
    (void)co_await shutdown_->join();
    shutdown_.reset();
  }

  // Holds a host context copy of its own: it may outlive the job that started it.
  static boost::asio::awaitable<void> shut_down_vm(HostCtx ctx, vm::VmHandle vm, std::string reason) {
    co_await vm::shutdown_vm(ctx, vm, reason);
  }

  boost::asio::awaitable<void> serve_one(job::Action j) {
    if (auto failed = co_await ensure_vm()) {
      const std::string text = "korvane vm bring-up failed: " + *failed;
      ctx().log(3, text);
      ctx().reply_err(j.request_id, text);
      co_return;
    }
    auto action = split_action(std::move(j.payload));
    if (!action) {
      ctx().reply_err(j.request_id, "malformed action event payload");
      co_return;
    }
    log_line(spdlog::level::debug, log_target::plugin, "korvane action start", {{"action", action->name}});
    const std::string name = action->name;
    co_await actions::dispatch(ctx(), j.request_id, std::move(action->name), std::move(action->args), *vm_, *args_.config,
                               vars_);
    log_line(spdlog::level::debug, log_target::plugin, "korvane action done", {{"action", name}});
  }

  boost::asio::awaitable<void> serve_one(job::Http j) {
    auto reply = co_await http::proxy_preview(j.payload, ctx(), vm_.get());
    ctx().reply_ok(j.request_id, std::move(reply));
  }

  boost::asio::awaitable<void> serve_one(job::Sleep j) { co_await stop_vm(j.request_id, "sleep"); }
  boost::asio::awaitable<void> serve_one(job::Destroy j) { co_await stop_vm(j.request_id, "destroy"); }

  boost::asio::awaitable<void> stop_vm(std::uint64_t request_id, std::string_view reason) {
    co_await shut_down(reason);
    ctx().reply_ok(request_id, {});
  }

  WorkerArgs& args_;
  std::shared_ptr<vm::VmLauncher> launcher_;
  vm::VmHandle vm_;
  actions::Vars vars_;
  std::optional<rt::Task<vm::VmResult<vm::VmHandle>>> bringup_;
  std::optional<rt::Task<void>> shutdown_;
};

}  // namespace

boost::asio::awaitable<void> actor_worker(WorkerArgs args, std::shared_ptr<vm::VmLauncher> launcher) {
  {
    Worker worker(args, std::move(launcher));
    for (;;) {
      auto next = co_await rt::select(args.token.on_cancelled(), args.jobs.on_recv());
      if (next.index() == 0) break;
      auto job = std::get<1>(std::move(next));
      if (!job) break;
      // The job races the token, so a job that waits forever cannot keep the
      // instance from stopping. Its request is answered either way.
      const ActorJob copy_for_answer = [&]() -> ActorJob {
        return std::visit([](const auto& j) -> ActorJob {
          using J = std::decay_t<decltype(j)>;
          if constexpr (requires { j.payload; }) return J{j.request_id, {}};
          else return j;
        }, *job);
      }();
      auto task = rt::spawn(rt::Executor::current(), worker.serve(std::move(*job)));
      auto raced = co_await rt::select(args.token.on_cancelled(), task.on_join());
      if (raced.index() == 1) {
        co_await worker.after_job();
        continue;
      }
      task.abort();
      if (auto ended = co_await task.join(); !ended) answer_unavailable(args.ctx, copy_for_answer);
      break;
    }
    co_await worker.end();
  }
  drain(args.ctx, args.jobs);
}

WorkerFactory make_actor_worker(std::shared_ptr<vm::VmLauncher> launcher) {
  return [launcher](WorkerArgs args) { return actor_worker(std::move(args), launcher); };
}

WorkerFactory default_worker() { return make_actor_worker(std::make_shared<vm::KorvaneLauncher>()); }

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
            auto action = split_action(std::move(j.payload));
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
  drain(args.ctx, args.jobs);
}

}  // namespace korvane::plugin
