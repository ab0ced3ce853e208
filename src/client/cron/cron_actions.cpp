// What one admitted cron run does: a command in the guest, an agent prompt,
// or a host callable. The outputs are discarded; only success or the
// failure's text reaches the job's events.
#include <fmt/format.h>

#include "client/core/korvane.hpp"
#include "client/cron/cron_jobs.hpp"

namespace korvane::client {

namespace {

using Outcome = std::expected<void, ClientError>;

Outcome failed(std::string text) { return std::unexpected(ClientError(ClientError::Sidecar{std::move(text)})); }

boost::asio::awaitable<Outcome> run_exec(std::shared_ptr<KorvaneInner> vm, CronExecAction action) {
  if (!vm) co_return failed("cron exec job without a VM");
  const Korvane client = Korvane::from_inner(std::move(vm));
  auto ran = co_await client.exec_argv(std::move(action.command), std::move(action.args), ExecOptions::defaults());
  // The failure's outermost text only; a ClientError gives its whole display text.
  if (!ran) co_return failed(ran.error().outermost());
  // A command that fails is a failed run, not a completed one.
  if (ran->exit_code != 0) co_return failed(fmt::format("exec exited with code {}", ran->exit_code));
  co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<Outcome> run_cron_action(std::shared_ptr<KorvaneInner> vm, CronAction action) {
  if (auto* exec = std::get_if<CronExecAction>(&action)) co_return co_await run_exec(std::move(vm), std::move(*exec));
  if (auto* callback = std::get_if<CronCallbackAction>(&action)) {
    if (callback->callback) co_await (*callback->callback)();
    co_return Outcome{};
  }
  // Agent sessions join the client separately; until then such a job fails
  // each run with this text instead of pretending to have prompted.
  co_return failed("cron session jobs are not available: the client has no agent sessions");
}

}  // namespace korvane::client
