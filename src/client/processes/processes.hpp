// Processes: a VM's guest processes (tracked and exec runs) and its
// interactive shells, with the state they keep in the VM's record.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/core/byte_stream.hpp"
#include "client/core/failure.hpp"
#include "client/core/vm.hpp"
#include "client/processes/process_table.hpp"
#include "client/processes/shell_table.hpp"
#include "runtime/watch.hpp"

namespace korvane::client {

// Lock order, outer first: process_admission_lock, then the process table's
// own lock, observed_times_lock or a process's watches.
struct ProcessState {
  std::atomic<std::uint64_t> next_exec_id{1};
  std::atomic<std::uint64_t> next_pid{1000000};
  // Shells and ACP terminal shells take their numbers from this one counter.
  std::atomic<std::uint64_t> shell_counter{0};
  std::mutex process_admission_lock;
  std::mutex observed_times_lock;
  ProcessTable processes;
  ShellTable shells;
  ExitedShells exited_shells;
  // First-seen times by process key, under observed_times_lock.
  std::unordered_map<std::string, double> process_start_times;
  std::unordered_map<std::string, double> process_exit_times;
};

// Its state, and the drain of the output tasks at shutdown.
Concern processes_concern();

// A virtual base: the concerns of one client object share its one handle.
class Processes : public virtual Vm {
 public:
  explicit Processes(Vm vm) : Vm(std::move(vm)) {}

  ProcessState& process_state() const { return state<ProcessState>(); }

  // ---- guest processes ----
  boost::asio::awaitable<std::expected<ExecResult, Failure>> exec(std::string line, ExecOptions options) const;
  boost::asio::awaitable<std::expected<ExecResult, Failure>> exec_argv(std::string program,
                                                                      std::vector<std::string> args,
                                                                      ExecOptions options) const;
  std::string next_process_id() const;
  void kill_wire_process(std::string wire_process_id, std::string signal) const;

  // Returns once the process is admitted; the start request goes out from
  // the process's own wire task.
  std::expected<std::uint32_t, Failure> spawn(std::string command, std::vector<std::string> args,
                                              SpawnOptions options) const;
  boost::asio::awaitable<std::expected<std::int32_t, ClientError>> wait_process(std::uint32_t pid) const;
  std::expected<void, ClientError> signal_process(std::uint32_t pid, std::string signal) const;
  std::expected<void, ClientError> kill_process(std::uint32_t pid) const;
  std::expected<void, ClientError> stop_process(std::uint32_t pid) const;
  std::expected<void, ClientError> write_process_stdin(std::uint32_t pid, StdinInput data) const;
  std::expected<void, ClientError> close_process_stdin(std::uint32_t pid) const;
  std::expected<ByteStream, ClientError> on_process_stdout(std::uint32_t pid) const;
  std::expected<ByteStream, ClientError> on_process_stderr(std::uint32_t pid) const;
  std::expected<std::string, ClientError> lookup_process_id(std::uint32_t pid) const;

  std::expected<SpawnedProcessInfo, ClientError> get_process(std::uint32_t pid) const;
  std::vector<SpawnedProcessInfo> list_processes() const;
  boost::asio::awaitable<std::expected<std::vector<ProcessInfo>, Failure>> all_processes() const;
  // The caller holds process_admission_lock.
  void prune_exited_processes_locked(std::size_t reserve) const;
  double observed_start_time(const std::string& key, double now) const;
  double observed_exit_time(const std::string& key, double now) const;

  // ---- interactive shells (shells.cpp) ----
  // Returns the new shell's id at once; the shell starts in a task of its own.
  std::string open_shell(OpenShellOptions options) const;
  boost::asio::awaitable<std::expected<std::int32_t, ClientError>> wait_shell(std::string shell_id) const;
  // Queued behind the shell's start and its earlier requests; failures are logged.
  std::expected<void, ClientError> write_shell(const std::string& shell_id, std::vector<std::uint8_t> bytes) const;
  // The same, answered with the sidecar's reply.
  boost::asio::awaitable<std::expected<void, ClientError>> write_shell_awaited(std::string shell_id,
                                                                               std::vector<std::uint8_t> bytes) const;
  std::expected<void, ClientError> resize_shell(const std::string& shell_id, std::uint16_t cols,
                                                std::uint16_t rows) const;
  std::expected<void, ClientError> close_shell(const std::string& shell_id) const;
  // SIGTERM after the start, the shell kept in the table.
  std::expected<void, ClientError> acp_kill_terminal_shell(const std::string& shell_id) const;
  std::expected<ByteStream, ClientError> on_shell_data(const std::string& shell_id) const;
  std::expected<ByteStream, ClientError> on_shell_stderr(const std::string& shell_id) const;
  struct ShellWireHandle {
    std::string wire_process_id;
    rt::WatchReceiver<bool> spawn_gate;
  };
  std::expected<ShellWireHandle, ClientError> shell_wire_handle(const std::string& shell_id) const;
};

}  // namespace korvane::client
