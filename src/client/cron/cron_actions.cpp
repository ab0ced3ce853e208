// What one admitted cron run does: a command in the guest, an agent prompt,
// or a host callable. The outputs are discarded; only success or the
// failure's text reaches the job's events.
#include <fmt/format.h>

#include "client/acp/sessions.hpp"
#include "client/cron/cron_jobs.hpp"
#include "client/processes/processes.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

namespace {

using Outcome = std::expected<void, ClientError>;

Outcome failed(std::string text) { return std::unexpected(ClientError(ClientError::Sidecar{std::move(text)})); }

boost::asio::awaitable<Outcome> run_exec(std::shared_ptr<KorvaneInner> vm, CronExecAction action) {
  if (!vm) co_return failed("cron exec job without a VM");
  const Processes client{Vm(std::move(vm))};
  auto ran = co_await client.exec_argv(std::move(action.command), std::move(action.args), ExecOptions::defaults());
  // The failure's outermost text only; a ClientError gives its whole display text.
  if (!ran) co_return failed(ran.error().outermost());
  // A command that fails is a failed run, not a completed one.
  if (ran->exit_code != 0) co_return failed(fmt::format("exec exited with code {}", ran->exit_code));
  co_return Outcome{};
}

// One session per run: created, prompted once, closed whatever the prompt gave.
boost::asio::awaitable<Outcome> run_session(std::shared_ptr<KorvaneInner> vm, CronSessionAction action) {
  if (!vm) co_return failed("cron session job without a VM");
  const Sessions client{Vm(std::move(vm))};
  CreateSessionOptions options = action.options.value_or(CreateSessionOptions{});
  auto created = co_await client.create_session(std::move(action.agent_type), std::move(options));
  if (!created) co_return failed(created.error().message());
  std::string session_id = std::move(*created);
  auto prompted = co_await client.prompt(session_id, std::move(action.prompt));
  (void)client.close_session(std::move(session_id));
  if (!prompted) co_return failed(prompted.error().message());
  // An agent that answers the prompt with an error has not done the job.
  if (const auto& error = prompted->response.error)
    co_return failed(fmt::format("session/prompt failed [{}]: {}", error->code, error->message));
  co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<Outcome> run_cron_action(std::shared_ptr<KorvaneInner> vm, CronAction action) {
  if (auto* exec = std::get_if<CronExecAction>(&action)) co_return co_await run_exec(std::move(vm), std::move(*exec));
  if (auto* callback = std::get_if<CronCallbackAction>(&action)) {
    if (callback->callback) co_await (*callback->callback)();
    co_return Outcome{};
  }
  co_return co_await run_session(std::move(vm), std::move(std::get<CronSessionAction>(action)));
}

}  // namespace korvane::client
