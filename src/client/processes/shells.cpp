// Interactive shells: opening one (its pump task starts it and copies its
// events into its channels), the ordered requests that address it, the wait
// for its exit and the log of the last exits.
#include "client/processes/shells.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/core/scopes.hpp"
#include "client/processes/process_events.hpp"
#include "client/processes/process_start.hpp"
#include "sidecar-client/sidecar_transport.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

namespace shell {

std::pair<std::uint64_t, std::string> next_shell_id(ProcessState& vm) {
  const std::uint64_t n = vm.shell_counter.fetch_add(1) + 1;
  return {n, fmt::format("shell-{}", n)};
}

boost::asio::awaitable<void> wait_for_spawn(rt::WatchReceiver<bool> gate) {
  auto open = [](bool is_open) { return is_open; };
  (void)co_await gate.wait_for(open);
}

namespace {

// The task leaves `tasks` when it ends; `ended` (under the tasks lock) keeps
// a task that ended before it was entered from being entered at all.
void forget_task(KorvaneInner& vm, std::uint64_t number, bool& ended) {
  std::lock_guard lock(vm.tasks_mutex);
  ended = true;
  vm.tasks.erase(number);
}

boost::asio::awaitable<void> pump(Processes client, ShellStart s, ShellSink sink, process::ProcessEvents events,
                                  std::shared_ptr<bool> ended) {
  KorvaneInner& vm = *client.inner();
  ShellTable& shells = client.process_state().shells;
  auto started = co_await process::send_execute(vm, s.wire_process_id, s.command, s.args, s.env, s.cwd);
  if (!started) {
    // A refused start is no running shell: its waits end, its requests fail.
    // The sink logs it, in the words of whoever started the shell.
    s.entry->wire_queue->settle(started.error());
    sink.start_failed(started.error());
    shells.remove(s.shell_id);
    forget_task(vm, s.number, *ended);
    co_return;
  }
  if (started->pid) s.entry->pid = *started->pid;
  s.entry->wire_queue->settle(std::nullopt);
  s.gate.send(true);
  for (;;) {
    auto next = co_await events.next();
    if (auto* output = std::get_if<process::ProcessEvents::Output>(&next)) {
      sink.output(output->is_stderr, std::move(output->chunk));
      continue;
    }
    if (auto* exited = std::get_if<process::ProcessEvents::Exited>(&next)) sink.exited(exited->code);
    else sink.exited(std::nullopt);  // the connection is gone: no code is known
    break;
  }
  forget_task(vm, s.number, *ended);
  shells.remove(s.shell_id);
}

}  // namespace

void start_shell(const Processes& client, ShellStart start, ShellSink sink) {
  KorvaneInner& vm = *client.inner();
  const std::uint64_t number = start.number;
  client.process_state().shells.insert(start.shell_id, start.entry);
  // Subscribed before the start request goes out, so no event of it passes unseen.
  process::ProcessEvents events(vm.transport, wire_vm_ownership(vm.connection_id, vm.session_id, vm.vm_id),
                                start.wire_process_id);
  auto ended = std::make_shared<bool>(false);
  auto task = rt::spawn(rt::Executor::current(), pump(client, std::move(start), std::move(sink), std::move(events), ended));
  std::lock_guard lock(vm.tasks_mutex);
  if (!*ended) vm.tasks.insert_or_assign(number, std::move(task));
}

}  // namespace shell

namespace {

ClientError not_found(const std::string& id) { return ClientError::ShellNotFound{id}; }

std::string wire_shell_id() {
  thread_local boost::uuids::random_generator uuids;
  return "shell-" + boost::uuids::to_string(uuids());
}

}  // namespace

std::string Processes::open_shell(OpenShellOptions options) const {
  const KorvaneInner& vm = *inner_;
  auto [number, shell_id] = shell::next_shell_id(process_state());
  auto [stdout_tx, stdout_rx] = rt::broadcast<Chunk>(SHELL_OUTPUT_CAPACITY);
  auto [stderr_tx, stderr_rx] = rt::broadcast<Chunk>(SHELL_OUTPUT_CAPACITY);
  // Output sent before anybody subscribes is not kept.
  stdout_rx = {};
  stderr_rx = {};
  auto [gate_tx, gate_rx] = rt::watch<bool>(false);
  auto [exit_tx, exit_rx] = rt::watch<std::optional<std::int32_t>>(std::nullopt);
  if (options.output_callback)
    process::install_output_callback(stderr_tx, std::move(options.output_callback)).detach();

  auto entry = std::make_shared<ShellEntry>(
      stdout_tx, stderr_tx, wire_shell_id(), std::move(gate_rx), std::move(exit_rx),
      std::make_shared<ShellWireQueue>(vm.transport, wire_vm_ownership(vm.connection_id, vm.session_id, vm.vm_id),
                                       shell_id));

  auto env = std::move(options.env);
  env["KORVANE_EXEC_TTY"] = "1";
  if (options.cols) env["COLUMNS"] = std::to_string(*options.cols);
  if (options.rows) env["LINES"] = std::to_string(*options.rows);

  shell::ShellSink sink{
      [out = std::move(stdout_tx), err = std::move(stderr_tx)](bool is_stderr, Chunk chunk) mutable {
        (is_stderr ? err : out).send(std::move(chunk));
      },
      // The log first, then the watch: a waiter sees the one or finds the other.
      [inner = inner_, shell_id, exit = std::move(exit_tx)](std::optional<std::int32_t> code) {
        if (!code) return;
        inner->concerns.get<ProcessState>().exited_shells.record(shell_id, *code);
        exit.send(code);
      },
      [shell_id](const ClientError& error) {
        spdlog::warn("[korvane_client::shell] open_shell spawn failed error={} shell_id={}", error.message(), shell_id);
      },
  };
  shell::ShellStart start{number,
                          shell_id,
                          entry->wire_process_id,
                          options.command.value_or("sh"),
                          std::move(options.args),
                          std::move(env),
                          std::move(options.cwd),
                          entry,
                          std::move(gate_tx)};
  shell::start_shell(*this, std::move(start), std::move(sink));
  return shell_id;
}

namespace {

boost::asio::awaitable<std::expected<std::int32_t, ClientError>> wait_for_exit(
    std::shared_ptr<KorvaneInner> vm, std::string shell_id,
    std::optional<rt::WatchReceiver<std::optional<std::int32_t>>> exit) {
  if (exit) {
    auto known = [](const std::optional<std::int32_t>& c) { return c.has_value(); };
    auto code = co_await exit->wait_for(known);
    if (code) co_return **code;
  }
  if (auto code = vm->concerns.get<ProcessState>().exited_shells.find(shell_id)) co_return *code;
  co_return std::unexpected(not_found(shell_id));
}

}  // namespace

// The shell is looked up when this is called, not when it is first awaited:
// a pump made at open time still waits for a shell closed before it runs.
boost::asio::awaitable<std::expected<std::int32_t, ClientError>> Processes::wait_shell(std::string shell_id) const {
  std::optional<rt::WatchReceiver<std::optional<std::int32_t>>> exit;
  if (auto entry = process_state().shells.find(shell_id)) exit.emplace(entry->exit_code);
  return wait_for_exit(inner_, std::move(shell_id), std::move(exit));
}

std::expected<void, ClientError> Processes::write_shell(const std::string& shell_id,
                                                      std::vector<std::uint8_t> bytes) const {
  auto entry = process_state().shells.find(shell_id);
  if (!entry) return std::unexpected(not_found(shell_id));
  entry->wire_queue->push(protocol::WriteStdinRequest{entry->wire_process_id, std::move(bytes)}, "write_shell failed");
  return {};
}

boost::asio::awaitable<std::expected<void, ClientError>> Processes::write_shell_awaited(
    std::string shell_id, std::vector<std::uint8_t> bytes) const {
  auto entry = process_state().shells.find(shell_id);
  if (!entry) co_return std::unexpected(not_found(shell_id));
  spdlog::debug("[korvane_client::shell] write_shell_awaited: waiting for spawn gate shell_id={}", shell_id);
  // Queued at once, behind the start and every earlier request of the shell.
  auto answer = entry->wire_queue->push_awaited(protocol::WriteStdinRequest{entry->wire_process_id, std::move(bytes)},
                                                "write_shell_awaited: issuing wire write");
  entry.reset();
  auto reply = co_await answer.recv();
  if (!reply) co_return std::unexpected(ClientError::Sidecar{"write_shell_awaited: the write was abandoned"});
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  spdlog::debug("[korvane_client::shell] write_shell_awaited: wire write acked shell_id={}", shell_id);
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&**reply))
    co_return std::unexpected(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)});
  co_return std::expected<void, ClientError>{};
}

std::expected<void, ClientError> Processes::resize_shell(const std::string& shell_id, std::uint16_t cols,
                                                       std::uint16_t rows) const {
  auto entry = process_state().shells.find(shell_id);
  if (!entry) return std::unexpected(not_found(shell_id));
  entry->wire_queue->push(protocol::ResizePtyRequest{entry->wire_process_id, cols, rows}, "resize_shell failed");
  return {};
}

std::expected<void, ClientError> Processes::close_shell(const std::string& shell_id) const {
  auto entry = process_state().shells.remove(shell_id);
  if (!entry) return std::unexpected(not_found(shell_id));
  entry->wire_queue->push(protocol::KillProcess{entry->wire_process_id, "SIGTERM"}, "close_shell kill failed");
  return {};
}

std::expected<void, ClientError> Processes::acp_kill_terminal_shell(const std::string& shell_id) const {
  auto entry = process_state().shells.find(shell_id);
  if (!entry) return std::unexpected(not_found(shell_id));
  entry->wire_queue->push(protocol::KillProcess{entry->wire_process_id, "SIGTERM"}, "acp_kill_terminal_shell failed");
  return {};
}

std::expected<ByteStream, ClientError> Processes::on_shell_data(const std::string& shell_id) const {
  auto entry = process_state().shells.find(shell_id);
  if (!entry) return std::unexpected(not_found(shell_id));
  return ByteStream::subscribe(entry->stdout_tx);
}

std::expected<ByteStream, ClientError> Processes::on_shell_stderr(const std::string& shell_id) const {
  auto entry = process_state().shells.find(shell_id);
  if (!entry) return std::unexpected(not_found(shell_id));
  return ByteStream::subscribe(entry->stderr_tx);
}

std::expected<Processes::ShellWireHandle, ClientError> Processes::shell_wire_handle(const std::string& shell_id) const {
  auto entry = process_state().shells.find(shell_id);
  if (!entry) return std::unexpected(not_found(shell_id));
  return ShellWireHandle{entry->wire_process_id, entry->spawn_gate};
}

}  // namespace korvane::client
