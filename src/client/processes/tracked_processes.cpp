// Tracked processes: admission into the process table, the wire task that
// starts each one and copies its events into its channels, and the
// operations that address a process by client pid.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/processes/processes.hpp"
#include "client/processes/process_events.hpp"
#include "client/processes/process_helpers.hpp"
#include "client/processes/process_start.hpp"
#include "client/processes/wire_queue.hpp"
#include "client/core/scopes.hpp"

namespace korvane::client {

namespace {

using ExitSender = rt::WatchSender<std::optional<ProcessExit>>;

ClientError not_found(std::uint32_t pid) { return ClientError::ProcessNotFound{pid}; }

void prune_after_exit(const Processes& client) {
  std::lock_guard lock(client.process_state().process_admission_lock);
  client.prune_exited_processes_locked(0);
}

struct WireTask {
  std::uint32_t pid;
  std::string wire_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  rt::BroadcastSender<Chunk> stdout_tx, stderr_tx;
  ExitSender exit;
  rt::WatchSender<std::optional<std::uint32_t>> guest_pid;
  std::shared_ptr<ProcessWireQueue> queue;
};

boost::asio::awaitable<void> run_spawn(Processes client, WireTask t, process::ProcessEvents events) {
  const auto& vm = client.inner();
  auto started = co_await process::send_execute(*vm, t.wire_id, t.command, t.args, t.env, t.cwd);
  if (!started) {
    const std::string line = started.error().message() + "\n";
    t.stderr_tx.send(Chunk(line.begin(), line.end()));
    spdlog::error("[korvane_client::process] spawn: Execute request failed error={} pid={} process_id={}",
                  started.error().message(), t.pid, t.wire_id);
    t.exit.send(ProcessExit{1, {}});
    t.queue->settle(started.error());
    prune_after_exit(client);
    co_return;
  }
  if (started->pid) t.guest_pid.send(*started->pid);
  t.queue->settle(std::nullopt);
  for (;;) {
    auto next = co_await events.next();
    if (auto* output = std::get_if<process::ProcessEvents::Output>(&next)) {
      (output->is_stderr ? t.stderr_tx : t.stdout_tx).send(std::move(output->chunk));
      continue;
    }
    if (auto* exited = std::get_if<process::ProcessEvents::Exited>(&next)) {
      if (exited->code) t.exit.send(ProcessExit{exited->code, {}});
      else t.exit.send(ProcessExit{std::nullopt, "its exit was missed while its events lagged behind"});
    } else {
      // The connection is gone: the process's fate is unknown, which is no success.
      t.exit.send(ProcessExit{std::nullopt, "the sidecar connection closed before it exited"});
    }
    prune_after_exit(client);
    co_return;
  }
}

boost::asio::awaitable<void> feed_callback(rt::BroadcastReceiver<Chunk> rx, OutputCallback callback) {
  for (;;) {
    auto chunk = co_await rx.recv();
    if (chunk) {
      callback(*chunk);
    } else if (chunk.error().closed()) {
      co_return;
    }
  }
}

std::string wire_process_id(std::uint64_t number) {
  thread_local boost::uuids::random_generator uuids;
  return fmt::format("proc-{}-{}", number, boost::uuids::to_string(uuids()));
}

}  // namespace

namespace process {
rt::Task<void> install_output_callback(rt::BroadcastSender<Chunk> sender, OutputCallback callback) {
  auto rx = sender.subscribe();
  sender = {};
  return rt::spawn(rt::Executor::current(), feed_callback(std::move(rx), std::move(callback)));
}
}  // namespace process

std::string Processes::next_process_id() const { return wire_process_id(process_state().next_exec_id.fetch_add(1)); }

std::expected<std::uint32_t, Failure> Processes::spawn(std::string command, std::vector<std::string> args,
                                                     SpawnOptions options) const {
  const KorvaneInner& vm = *inner_;
  ProcessState& processes = process_state();
  std::unique_lock admission(processes.process_admission_lock);
  prune_exited_processes_locked(1);
  if (processes.processes.size() >= MAX_TRACKED_PROCESSES)
    return std::unexpected(Failure(ClientError::Sidecar{fmt::format(
        "process registry limit exceeded: at most {} processes can be tracked per VM", MAX_TRACKED_PROCESSES)}));

  const auto pid = static_cast<std::uint32_t>(processes.next_pid.fetch_add(1));
  std::string wire_id = wire_process_id(pid);
  auto [stdout_tx, stdout_rx] = rt::broadcast<Chunk>(PROCESS_OUTPUT_CAPACITY);
  auto [stderr_tx, stderr_rx] = rt::broadcast<Chunk>(PROCESS_OUTPUT_CAPACITY);
  auto [exit_tx, exit_rx] = rt::watch<std::optional<ProcessExit>>(std::nullopt);
  auto [guest_tx, guest_rx] = rt::watch<std::optional<std::uint32_t>>(std::nullopt);
  // A chunk sent before anybody subscribes is lost, as for every later reader.
  stdout_rx = {};
  stderr_rx = {};
  auto scope = wire_vm_ownership(vm.connection_id, vm.session_id, vm.vm_id);
  auto queue = std::make_shared<ProcessWireQueue>(vm.transport, scope);

  auto entry = std::make_shared<ProcessEntry>(ProcessEntry{
      command, args, wire_id, stdout_tx, stderr_tx, exit_tx, guest_tx, {}, process::epoch_ms_now_i64(), queue});
  if (options.on_stdout)
    entry->output_tasks.push_back(process::install_output_callback(stdout_tx, std::move(options.on_stdout)));
  if (options.on_stderr)
    entry->output_tasks.push_back(process::install_output_callback(stderr_tx, std::move(options.on_stderr)));
  processes.processes.insert(pid, std::move(entry));
  admission.unlock();

  process::ProcessEvents events(vm.transport, scope, wire_id);
  WireTask task{pid,
                std::move(wire_id),
                std::move(command),
                std::move(args),
                std::move(options.cwd),
                std::move(options.env),
                std::move(stdout_tx),
                std::move(stderr_tx),
                std::move(exit_tx),
                std::move(guest_tx),
                std::move(queue)};
  rt::spawn(rt::Executor::current(), run_spawn(*this, std::move(task), std::move(events))).detach();
  return pid;
}

boost::asio::awaitable<std::expected<std::int32_t, ClientError>> Processes::wait_process(std::uint32_t pid) const {
  std::optional<rt::WatchReceiver<std::optional<ProcessExit>>> exit;
  if (auto entry = process_state().processes.find(pid)) exit.emplace(entry->exit.subscribe());
  if (!exit) co_return std::unexpected(not_found(pid));
  auto ended = co_await exit->wait_for([](const std::optional<ProcessExit>& e) { return e.has_value(); });
  if (!ended)
    co_return std::unexpected(ClientError::Sidecar{
        fmt::format("wait_process: exit channel closed before process {} reported an exit code", pid)});
  if (!(*ended)->code)
    co_return std::unexpected(
        ClientError::Sidecar{fmt::format("wait_process: process {} ended without an exit code: {}", pid, (*ended)->lost)});
  co_return *(*ended)->code;
}

std::expected<void, ClientError> Processes::signal_process(std::uint32_t pid, std::string signal) const {
  auto entry = process_state().processes.find(pid);
  if (!entry) return std::unexpected(not_found(pid));
  if (entry->exit.borrow()->has_value()) return {};
  entry->wire_queue->push(protocol::KillProcess{entry->wire_process_id, std::move(signal)});
  return {};
}

std::expected<void, ClientError> Processes::kill_process(std::uint32_t pid) const { return signal_process(pid, "SIGKILL"); }
std::expected<void, ClientError> Processes::stop_process(std::uint32_t pid) const { return signal_process(pid, "SIGTERM"); }

std::expected<void, ClientError> Processes::write_process_stdin(std::uint32_t pid, StdinInput data) const {
  auto entry = process_state().processes.find(pid);
  if (!entry) return std::unexpected(not_found(pid));
  entry->wire_queue->push(protocol::WriteStdinRequest{entry->wire_process_id, std::move(data.bytes)});
  return {};
}

std::expected<void, ClientError> Processes::close_process_stdin(std::uint32_t pid) const {
  auto entry = process_state().processes.find(pid);
  if (!entry) return std::unexpected(not_found(pid));
  entry->wire_queue->push(protocol::CloseStdin{entry->wire_process_id});
  return {};
}

std::expected<ByteStream, ClientError> Processes::on_process_stdout(std::uint32_t pid) const {
  auto entry = process_state().processes.find(pid);
  if (!entry) return std::unexpected(not_found(pid));
  return ByteStream::subscribe(entry->stdout_tx);
}

std::expected<ByteStream, ClientError> Processes::on_process_stderr(std::uint32_t pid) const {
  auto entry = process_state().processes.find(pid);
  if (!entry) return std::unexpected(not_found(pid));
  return ByteStream::subscribe(entry->stderr_tx);
}

std::expected<std::string, ClientError> Processes::lookup_process_id(std::uint32_t pid) const {
  auto entry = process_state().processes.find(pid);
  if (!entry) return std::unexpected(not_found(pid));
  return entry->wire_process_id;
}

Concern processes_concern() {
  return {
      .install = [](KorvaneInner& vm) { vm.concerns.emplace<ProcessState>(); },
      .stop = [](const std::shared_ptr<KorvaneInner>& vm) {
        process::drain_process_output_tasks(vm->concerns.get<ProcessState>().processes);
      },
  };
}

}  // namespace korvane::client
