// Korvane: the client object of one guest VM, a shared handle to the
// KorvaneInner record. `create` brings the VM up on a pooled sidecar and is
// its only constructor; `shutdown` is its only teardown. The guest file and
// fetch calls live in guest_fs.cpp and fetch.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/core/client_error.hpp"
#include "client/config/config.hpp"
#include "client/core/failure.hpp"
#include "client/files/fetch_types.hpp"
#include "client/core/pool.hpp"
#include "client/processes/process_table.hpp"
#include "client/processes/shell_table.hpp"
#include "runtime/task.hpp"

namespace korvane::cron {
class ScheduleDriver;
}

namespace korvane::client {

struct ProjectedAgent {
  std::string id;
  std::string acp_entrypoint;
  std::string adapter_entrypoint;
  friend bool operator==(const ProjectedAgent&, const ProjectedAgent&) = default;
};

// Text or bytes; bytes travel as Base64.
using FileContent = std::variant<std::string, std::vector<std::uint8_t>>;

struct KorvaneInner {
  SharedTransport transport;
  std::string connection_id;
  std::string session_id;
  std::string vm_id;

  mutable std::mutex projected_mutex;
  std::map<std::string, std::string> projected_commands;  // name to guest path
  std::vector<ProjectedAgent> projected_agents;

  // Pump tasks of shells and host-side ACP terminals, by shell number;
  // shutdown takes them over. The process, shell, terminal and session
  // tables join this record with their subsystems.
  std::mutex tasks_mutex;
  std::unordered_map<std::uint64_t, rt::Task<void>> tasks;

  // The cron manager's driver (configured, or a new timer driver); shutdown
  // disposes it.
  std::shared_ptr<cron::ScheduleDriver> schedule_driver;
  std::shared_ptr<const KorvaneConfig> config;
  std::shared_ptr<KorvaneSidecar> sidecar;
  std::mutex sidecar_slot_mutex;
  std::shared_ptr<KorvaneSidecar> sidecar_slot;  // the VM's share, until shutdown
  std::mutex acp_event_pump_mutex;
  std::optional<rt::Task<void>> acp_event_pump;

  std::atomic<std::uint64_t> next_session_request_id{1};
  std::atomic<std::uint64_t> next_exec_id{1};
  std::atomic<std::uint64_t> next_pid{1000000};
  std::atomic<std::uint64_t> shell_counter{0};
  std::atomic<std::uint64_t> acp_terminal_counter{0};
  std::mutex process_admission_lock;
  std::mutex observed_times_lock;
  ProcessTable processes;
  ShellTable shells;
  ExitedShells exited_shells;
  // First-seen times by process key, under observed_times_lock.
  std::unordered_map<std::string, double> process_start_times;
  std::unordered_map<std::string, double> process_exit_times;
  std::atomic<bool> shutdown_started{false};
};

class Korvane {
 public:
  static boost::asio::awaitable<std::expected<Korvane, ClientError>> create(KorvaneConfig config);
  // Only the first call does anything; every call succeeds.
  boost::asio::awaitable<std::expected<void, ClientError>> shutdown() const;

  const std::shared_ptr<KorvaneInner>& inner() const { return inner_; }
  const std::string& vm_id() const { return inner_->vm_id; }
  const std::string& session_id() const { return inner_->session_id; }
  const std::string& connection_id() const { return inner_->connection_id; }
  protocol::VmOwnership vm_ownership() const;

  // ---- guest files ----
  static std::expected<void, ClientError> assert_safe_absolute_path(std::string_view path);
  static std::expected<void, ClientError> assert_writable_absolute_path(std::string_view path);
  static std::string join_child(std::string_view parent, std::string_view name);
  static protocol::GuestFilesystemCallRequest fs_request(protocol::GuestFilesystemOperation operation,
                                                         std::string_view path);

  boost::asio::awaitable<std::expected<protocol::GuestFilesystemResultResponse, Failure>> guest_fs_call(
      protocol::GuestFilesystemCallRequest request) const;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> kernel_read_file(std::string path) const;
  boost::asio::awaitable<std::expected<void, Failure>> kernel_write_file(std::string path, FileContent content) const;
  boost::asio::awaitable<std::expected<void, Failure>> kernel_mkdir(std::string path) const;
  boost::asio::awaitable<std::expected<bool, Failure>> kernel_exists(std::string path) const;
  boost::asio::awaitable<std::expected<std::vector<std::string>, Failure>> kernel_readdir(std::string path) const;
  boost::asio::awaitable<std::expected<void, Failure>> mkdirp(std::string path) const;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> read_file(std::string path) const;
  boost::asio::awaitable<std::expected<void, Failure>> write_file(std::string path, FileContent content) const;

  // ---- HTTP into the guest ----
  std::size_t fetch_buffer_limit() const;
  boost::asio::awaitable<std::expected<HttpResponse, Failure>> fetch(std::uint16_t port, HttpRequest request) const;

  // ---- guest processes (client/processes) ----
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

  // ---- interactive shells (client/processes/shells.cpp) ----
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

 private:
  explicit Korvane(std::shared_ptr<KorvaneInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<KorvaneInner> inner_;
};

}  // namespace korvane::client
