#include "actor-plugin/actions/shells.hpp"

#include <utility>

#include "actor-plugin/actions/filesystem.hpp"
#include "runtime/task.hpp"

namespace korvane::plugin::actions::shell {

namespace {

using client::ClientError;
using client::Korvane;

using client::error_of;

const Korvane* client_of(const process::ActionCall& c) {
  const Korvane* client = c.vm.korvane();
  if (!client) reply_err(c.ctx, c.request_id, util::Error("korvane vm does not run guest processes"));
  return client;
}

template <class Args>
std::optional<Args> decode(const process::ActionCall& c, std::expected<Args, DecodeError> args) {
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    return std::nullopt;
  }
  return std::move(*args);
}

void answer(const process::ActionCall& c, const std::expected<void, ClientError>& r) {
  if (!r) return reply_err(c.ctx, c.request_id, error_of(r.error()));
  reply_ok(c.ctx, c.request_id, std::monostate{});
}

boost::asio::awaitable<void> output_pump(HostCtx ctx, std::string_view event, std::string shell_id,
                                         client::ByteStream stream) {
  while (auto chunk = co_await stream.next_chunk())
    broadcast_event(ctx, event, ShellDataEvent{shell_id, std::move(*chunk)});
}

// Only a recorded exit is broadcast; a shell that never started or whose
// exit was not seen ends its pump silently.
// Each holds the client while it waits.
boost::asio::awaitable<void> exit_pump(HostCtx ctx, [[maybe_unused]] Korvane client, std::string shell_id,
                                       boost::asio::awaitable<std::expected<std::int32_t, ClientError>> exited) {
  auto code = co_await std::move(exited);
  if (code) broadcast_event(ctx, "shellExit", ShellExitEvent{shell_id, *code});
}

boost::asio::awaitable<void> reply_when_exited(std::shared_ptr<DeferredReply> reply, [[maybe_unused]] Korvane client,
                                               boost::asio::awaitable<std::expected<std::int32_t, ClientError>> exited) {
  auto code = co_await std::move(exited);
  if (!reply->claim()) co_return;
  if (code) reply_ok(reply->ctx(), reply->request_id(), *code);
  else reply_err(reply->ctx(), reply->request_id(), error_of(code.error()));
}

}  // namespace

std::expected<std::string, util::Error> open_shell(const HostCtx& ctx, const Korvane& client,
                                                   std::vector<TaskHandle>& tasks, client::OpenShellOptions options) {
  std::string id = client.open_shell(std::move(options));
  auto data = client.on_shell_data(id);
  auto err = data ? client.on_shell_stderr(id) : std::unexpected(data.error());
  // Only a shell already gone is not found here (its start was refused in
  // the meantime): nothing is left to close, and no pump is started.
  if (!data) return std::unexpected(error_of(data.error()));
  if (!err) return std::unexpected(error_of(err.error()));
  const auto executor = rt::Executor::current();
  tasks.push_back(rt::spawn(executor, output_pump(ctx, "shellData", id, std::move(*data))));
  tasks.push_back(rt::spawn(executor, output_pump(ctx, "shellStderr", id, std::move(*err))));
  // The exit is waited for from now: a closeShell right after still sees it.
  tasks.push_back(rt::spawn(executor, exit_pump(ctx, client, id, client.wait_shell(id))));
  return id;
}

boost::asio::awaitable<void> open_shell_action(process::ActionCall c) {
  using Full = std::tuple<std::optional<OpenShellActionOptions>>;
  auto args = decode(c, Fallback<Full, std::tuple<>>::decode(c.args));
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  client::OpenShellOptions options;
  if (auto& given = std::get<0>(*args)) {
    options.command = std::move(given->command);
    options.args = std::move(given->args);
    options.env = std::move(given->env);
    options.cwd = std::move(given->cwd);
    options.cols = given->cols;
    options.rows = given->rows;
  }
  auto id = open_shell(c.ctx, *client, c.vars.tasks, std::move(options));
  if (!id) co_return reply_err(c.ctx, c.request_id, std::move(id.error()));
  reply_ok(c.ctx, c.request_id, OpenShellReply{std::move(*id)});
}

boost::asio::awaitable<void> write_shell_action(process::ActionCall c) {
  auto args = decode(c, decode_as<std::string, WriteFileContent>(c.args));
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto& [id, data] = *args;
  answer(c, co_await client->write_shell_awaited(std::move(id), std::move(data.bytes)));
}

boost::asio::awaitable<void> resize_shell_action(process::ActionCall c) {
  auto args = decode(c, decode_as<std::string, std::uint16_t, std::uint16_t>(c.args));
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto& [id, cols, rows] = *args;
  answer(c, client->resize_shell(id, cols, rows));
}

boost::asio::awaitable<void> close_shell_action(process::ActionCall c) {
  auto args = decode(c, decode_as<std::string>(c.args));
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  answer(c, client->close_shell(std::get<0>(*args)));
}

boost::asio::awaitable<void> wait_shell_action(process::ActionCall c) {
  auto args = decode(c, decode_as<std::string>(c.args));
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto reply = std::make_shared<DeferredReply>(c.ctx, c.request_id);
  c.vars.deferred_replies.start(reply, reply_when_exited(reply, *client, client->wait_shell(std::get<0>(*args))));
}

}  // namespace korvane::plugin::actions::shell
