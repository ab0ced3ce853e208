#include "actor-plugin/actions/processes.hpp"

#include <utility>

#include "actor-plugin/actions/client_records.hpp"
#include "actor-plugin/actions/filesystem.hpp"
#include "client/korvane.hpp"
#include "client/processes/process_helpers.hpp"
#include "runtime/task.hpp"

namespace korvane::plugin::actions::process {

namespace {

using client::ClientError;
using client::Failure;
using client::Korvane;

using client::error_of;

template <class T, class E>
void answer(const ActionCall& c, const std::expected<T, E>& r) {
  if (!r) return reply_err(c.ctx, c.request_id, error_of(r.error()));
  if constexpr (std::is_void_v<T>) reply_ok(c.ctx, c.request_id, std::monostate{});
  else reply_ok(c.ctx, c.request_id, *r);
}

// The client object, or an answered error for a VM that has none.
const Korvane* client_of(const ActionCall& c) {
  const Korvane* client = c.vm.korvane();
  if (!client) reply_err(c.ctx, c.request_id, util::Error("korvane vm does not run guest processes"));
  return client;
}

template <class... T>
std::optional<std::tuple<T...>> decode(const ActionCall& c) {
  auto args = decode_as<T...>(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    return std::nullopt;
  }
  return std::move(*args);
}

template <class Full, class Short>
std::optional<Full> decode_fallback(const ActionCall& c) {
  auto args = Fallback<Full, Short>::decode(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    return std::nullopt;
  }
  return std::move(*args);
}

// One pid argument, then the client's answer to it.
template <class F>
boost::asio::awaitable<void> on_pid(ActionCall c, F op) {
  auto args = decode<std::uint32_t>(c);
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  answer(c, op(*client, std::get<0>(*args)));
}

boost::asio::awaitable<void> output_pump(HostCtx ctx, std::uint32_t pid, std::string stream, client::ByteStream data) {
  while (auto chunk = co_await data.next_chunk())
    shell::broadcast_event(ctx, "processOutput", ProcessOutputEvent{pid, stream, std::move(*chunk)});
}

boost::asio::awaitable<void> exit_pump(HostCtx ctx, Korvane client, std::uint32_t pid) {
  auto code = co_await client.wait_process(pid);
  if (code) shell::broadcast_event(ctx, "processExit", ProcessExitEvent{pid, *code});
}

boost::asio::awaitable<void> reply_when_exited(std::shared_ptr<DeferredReply> reply, Korvane client, std::uint32_t pid) {
  auto code = co_await client.wait_process(pid);
  if (!reply->claim()) co_return;
  if (code) reply_ok(reply->ctx(), reply->request_id(), *code);
  else reply_err(reply->ctx(), reply->request_id(), error_of(code.error()));
}

}  // namespace

boost::asio::awaitable<void> exec(ActionCall c) {
  using Full = std::tuple<std::string, std::optional<ExecActionOptions>>;
  auto args = decode_fallback<Full, std::tuple<std::string>>(c);
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto& [command, given] = *args;
  auto options = client::ExecOptions::defaults();
  if (given) {
    options.env = std::move(given->env);
    if (given->cwd) options.cwd = std::move(given->cwd);
  }
  auto result = co_await client->exec(std::move(command), std::move(options));
  if (!result) co_return reply_err(c.ctx, c.request_id, error_of(result.error()));
  reply_ok(c.ctx, c.request_id,
           ExecResultDto{result->exit_code, std::move(result->stdout_text), std::move(result->stderr_text)});
}

boost::asio::awaitable<void> spawn(ActionCall c) {
  using Full = std::tuple<std::string, std::vector<std::string>, std::optional<SpawnActionOptions>>;
  auto args = decode_fallback<Full, std::tuple<std::string, std::vector<std::string>>>(c);
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto& [command, argv, given] = *args;
  auto options = client::SpawnOptions::defaults();
  if (given) {
    options.env = std::move(given->env);
    if (given->cwd) options.cwd = std::move(given->cwd);
    options.stream_stdin = given->stream_stdin;
  }
  auto pid = client->spawn(std::move(command), std::move(argv), std::move(options));
  if (!pid) co_return reply_err(c.ctx, c.request_id, error_of(pid.error()));

  const auto executor = rt::Executor::current();
  if (auto out = client->on_process_stdout(*pid))
    c.vars.tasks.push_back(rt::spawn(executor, output_pump(c.ctx, *pid, "stdout", std::move(*out))));
  if (auto err = client->on_process_stderr(*pid))
    c.vars.tasks.push_back(rt::spawn(executor, output_pump(c.ctx, *pid, "stderr", std::move(*err))));
  c.vars.tasks.push_back(rt::spawn(executor, exit_pump(c.ctx, *client, *pid)));
  reply_ok(c.ctx, c.request_id, SpawnReplyDto{*pid});
}

boost::asio::awaitable<void> get_process(ActionCall c) {
  return on_pid(c, [](const Korvane& k, std::uint32_t pid) { return k.get_process(pid); });
}

boost::asio::awaitable<void> wait_process(ActionCall c) {
  auto args = decode<std::uint32_t>(c);
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto reply = std::make_shared<DeferredReply>(c.ctx, c.request_id);
  c.vars.deferred_replies.start(reply, reply_when_exited(reply, *client, std::get<0>(*args)));
}

boost::asio::awaitable<void> kill_process(ActionCall c) {
  return on_pid(c, [](const Korvane& k, std::uint32_t pid) { return k.kill_process(pid); });
}

boost::asio::awaitable<void> stop_process(ActionCall c) {
  return on_pid(c, [](const Korvane& k, std::uint32_t pid) { return k.stop_process(pid); });
}

boost::asio::awaitable<void> close_process_stdin(ActionCall c) {
  return on_pid(c, [](const Korvane& k, std::uint32_t pid) { return k.close_process_stdin(pid); });
}

boost::asio::awaitable<void> write_process_stdin(ActionCall c) {
  auto args = decode<std::uint32_t, WriteFileContent>(c);
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto& [pid, data] = *args;
  answer(c, client->write_process_stdin(pid, client::StdinInput::of_bytes(std::move(data.bytes))));
}

boost::asio::awaitable<void> list_processes(ActionCall c) {
  const Korvane* client = client_of(c);
  if (!client) co_return;
  reply_ok(c.ctx, c.request_id, client->list_processes());
}

boost::asio::awaitable<void> all_processes(ActionCall c) {
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto all = co_await client->all_processes();
  answer(c, all);
}

boost::asio::awaitable<void> process_tree(ActionCall c) {
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto all = co_await client->all_processes();
  if (!all) co_return reply_err(c.ctx, c.request_id, error_of(all.error()));
  reply_ok(c.ctx, c.request_id, client::process::build_process_forest(std::move(*all)));
}

}  // namespace korvane::plugin::actions::process
