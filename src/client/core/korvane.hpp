// Korvane: the client object of one guest VM, a shared handle to the
// KorvaneInner record. `create` brings the VM up on a pooled sidecar and is
// its only constructor; `shutdown` is its only teardown. The guest file,
// fetch and provided-commands calls live in guest_fs.cpp, fetch.cpp and
// provided_commands.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/acp/session.hpp"
#include "client/acp/terminal_table.hpp"
#include "client/core/byte_stream.hpp"
#include "client/core/client_error.hpp"
#include "client/config/config.hpp"
#include "client/core/failure.hpp"
#include "client/files/fetch_types.hpp"
#include "client/core/pool.hpp"
#include "runtime/cancellation.hpp"
#include "client/processes/process_table.hpp"
#include "client/processes/shell_table.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace korvane::cron {
class ScheduleDriver;
}

namespace korvane::client {

class CronManager;
struct CronJobOptions;
struct CronJobInfo;

struct ProjectedAgent {
  std::string id;
  std::string acp_entrypoint;
  std::string adapter_entrypoint;
  friend bool operator==(const ProjectedAgent&, const ProjectedAgent&) = default;
};

// Text or bytes; bytes travel as Base64.
using FileContent = std::variant<std::string, std::vector<std::uint8_t>>;

// Lock order, outer first: a shard of `sessions` (held while an entry is
// used), the entry's pending_lock, its guarded tables; process_admission_lock,
// then the process table's own lock, observed_times_lock or a process's
// watches. Every other mutex here is a leaf: taken alone, and nothing is
// awaited or called out under it.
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

  // The VM's cron jobs (over the configured driver, or a new timer driver);
  // shutdown disposes it first of all.
  std::shared_ptr<CronManager> cron;
  std::shared_ptr<const KorvaneConfig> config;
  std::shared_ptr<KorvaneSidecar> sidecar;
  std::mutex sidecar_slot_mutex;
  std::shared_ptr<KorvaneSidecar> sidecar_slot;  // the VM's share, until shutdown
  std::mutex acp_event_pump_mutex;
  std::optional<rt::Task<void>> acp_event_pump;
  // How far the pump has come in the connection's event sequence (closed
  // when the pump ends), so a prompt can wait for its last chunks.
  std::optional<rt::WatchReceiver<std::uint64_t>> acp_events_handled;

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
  AcpTerminalTable acp_terminals;  // host-side ACP terminals, by terminal id
  // First-seen times by process key, under observed_times_lock.
  std::unordered_map<std::string, double> process_start_times;
  std::unordered_map<std::string, double> process_exit_times;
  std::atomic<bool> shutdown_started{false};

  // The runtime the VM was created on: the session layer's detached tasks
  // start there, whichever thread asks for them.
  rt::Executor executor;
  // Agent sessions: the live table, the recently closed ids (oldest first)
  // and the ids whose close task runs.
  SessionMap sessions;
  Guarded<std::deque<std::string>> closed_sessions;
  Guarded<std::unordered_set<std::string>> closing_sessions;
};

class Korvane {
 public:
  // When `cancel` fires part-way, creation stops at its current wait, undoes
  // what it did (the VM disposed, its entries removed), gives its share of
  // the pooled sidecar back, and fails with "vm creation cancelled". A
  // failed creation undoes and gives back the same way.
  static boost::asio::awaitable<std::expected<Korvane, ClientError>> create(KorvaneConfig config,
                                                                            rt::CancellationToken cancel = {});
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
  // As read_file, the content as canonical Base64 text: the sidecar's own
  // text when it sends Base64 (checked, not decoded and encoded again).
  boost::asio::awaitable<std::expected<std::string, Failure>> read_file_base64(std::string path) const;
  boost::asio::awaitable<std::expected<void, Failure>> write_file(std::string path, FileContent content) const;

  // ---- HTTP into the guest ----
  std::size_t fetch_buffer_limit() const;
  boost::asio::awaitable<std::expected<HttpResponse, Failure>> fetch(std::uint16_t port, HttpRequest request) const;

  // ---- agent sessions (client/acp) ----
  // The one way into a session's entry: `action(entry)` under the table's
  // read lock, or SessionNotFound.
  template <class F>
  auto require_session(std::string_view session_id, F&& action) const {
    using R = std::invoke_result_t<F, SessionEntry&>;
    using Out = std::expected<std::conditional_t<std::is_void_v<R>, void, R>, ClientError>;
    auto found = inner_->sessions.with(session_id, std::forward<F>(action));
    if constexpr (std::is_void_v<R>) {
      if (!found) return Out(std::unexpect, ClientError::SessionNotFound{std::string(session_id)});
      return Out();
    } else {
      if (!found) return Out(std::unexpect, ClientError::SessionNotFound{std::string(session_id)});
      return Out(std::move(*found));
    }
  }
  std::vector<SessionInfo> list_sessions() const;
  std::optional<AgentInfo> get_session_agent_info(std::string_view session_id) const;
  std::optional<AgentCapabilities> get_session_capabilities(std::string_view session_id) const;

  boost::asio::awaitable<std::expected<std::string, ClientError>> create_session(std::string agent_type,
                                                                                 CreateSessionOptions options) const;
  boost::asio::awaitable<std::expected<void, ClientError>> register_session(std::string session_id,
                                                                            std::string agent_type,
                                                                            SessionStateResponse state) const;
  boost::asio::awaitable<std::expected<void, ClientError>> hydrate_session_state(std::string session_id) const;
  std::expected<void, ClientError> apply_post_send_cache_updates(std::string_view session_id, std::string_view method,
                                                                 const std::optional<nlohmann::json>& params) const;
  // Returns at once; a detached task does the close.
  std::expected<void, ClientError> close_session(std::string session_id) const;
  boost::asio::awaitable<void> close_session_task(std::string session_id) const;

  boost::asio::awaitable<std::expected<acp::AcpResponse, ClientError>> send_acp_request(acp::AcpRequest request) const;
  boost::asio::awaitable<std::expected<JsonRpcResponse, ClientError>> send_session_request(
      std::string session_id, std::string method, std::optional<nlohmann::json> params) const;
  void cleanup_pending_resolver(std::string_view session_id, std::int64_t call_id) const;
  void abort_pending_session_requests(std::string_view session_id) const;

  // "once", "always", "reject", or none (timed out, session gone).
  boost::asio::awaitable<std::optional<std::string>> deliver_sidecar_permission_request(std::string session_id,
                                                                                       std::string permission_id,
                                                                                       nlohmann::json params) const;
  boost::asio::awaitable<std::expected<JsonRpcResponse, ClientError>> respond_permission(
      std::string session_id, std::string permission_id, PermissionReply reply) const;
  void reject_pending_permission_replies(std::string_view session_id) const;

  std::expected<std::pair<SessionEventStream, Subscription>, ClientError> on_session_event(
      std::string_view session_id) const;
  std::expected<std::pair<PermissionRequestStream, Subscription>, ClientError> on_permission_request(
      std::string_view session_id) const;
  std::expected<std::pair<AgentExitStream, Subscription>, ClientError> on_agent_exit(
      std::string_view session_id) const;
  // The recorder's stream of the session (it replaces an earlier one), and
  // the wait until it has finished every notification queued so far: bounded
  // by a recorder that makes no progress for 5 s, logged when hit.
  std::expected<SessionLogStream, ClientError> on_session_log(std::string_view session_id) const;
  boost::asio::awaitable<void> await_session_log(std::string session_id) const;
  // Whether the session is live and its agent alive.
  bool is_session_agent_alive(std::string_view session_id) const;

  boost::asio::awaitable<std::expected<PromptResult, ClientError>> prompt(std::string session_id,
                                                                         std::string text) const;

  // A client object of a VM still in the registries (the event pump and the
  // sidecar's requests hold only the record).
  static Korvane from_inner(std::shared_ptr<KorvaneInner> inner) { return Korvane(std::move(inner)); }
  // ---- software ----
  // The commands each package provides in the VM, by package name (a
  // package named twice: the later entry wins).
  using ProvidedCommands = std::map<std::string, std::vector<std::string>>;
  boost::asio::awaitable<std::expected<ProvidedCommands, Failure>> provided_commands() const;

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
  // A terminal shell for a host-side ACP terminal (client/acp/terminals.cpp):
  // the agent's environment as it is, output into `output`, the exit into
  // `exit`. Returns the shell id at once.
  std::string acp_open_terminal(OpenShellOptions options, std::shared_ptr<AcpTerminalOutput> output,
                                rt::WatchSender<std::optional<std::int32_t>> exit) const;
  // ---- cron jobs (client/cron) ----
  // The job id, or InvalidSchedule, PastSchedule or the job limit.
  std::expected<std::string, ClientError> schedule_cron(CronJobOptions options) const;
  std::vector<CronJobInfo> list_cron_jobs() const;
  void cancel_cron_job(std::string_view id) const;

 private:
  explicit Korvane(std::shared_ptr<KorvaneInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<KorvaneInner> inner_;
};

}  // namespace korvane::client
