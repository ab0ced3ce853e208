// Sessions: a VM's agent sessions over ACP, the host side of the agents'
// requests (files, terminals, permission questions) and the event pump that
// feeds the sessions, with the state they keep in the VM's record.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/acp/session.hpp"
#include "client/acp/terminal_table.hpp"
#include "client/core/vm.hpp"
#include "client/processes/shell_table.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace korvane::client {

// Lock order, outer first: a shard of `sessions` (held while an entry is
// used), the entry's pending_lock, its guarded tables. acp_event_pump_mutex
// is a leaf.
struct SessionState {
  std::atomic<std::uint64_t> next_session_request_id{1};
  std::atomic<std::uint64_t> acp_terminal_counter{0};
  AcpTerminalTable acp_terminals;  // host-side ACP terminals, by terminal id
  std::mutex acp_event_pump_mutex;
  std::optional<rt::Task<void>> acp_event_pump;
  // How far the pump has come in the connection's event sequence (closed
  // when the pump ends), so a prompt can wait for its last chunks.
  std::optional<rt::WatchReceiver<std::uint64_t>> acp_events_handled;
  // The live table, the recently closed ids (oldest first) and the ids
  // whose close task runs.
  SessionMap sessions;
  Guarded<std::deque<std::string>> closed_sessions;
  Guarded<std::unordered_set<std::string>> closing_sessions;
};

// Its state; the "ext" callback and the event pump once the VM runs; at
// shutdown the pump stops and the terminals' shells close.
Concern sessions_concern();

// A virtual base: the concerns of one client object share its one handle.
class Sessions : public virtual Vm {
 public:
  explicit Sessions(Vm vm) : Vm(std::move(vm)) {}

  SessionState& session_state() const { return state<SessionState>(); }

  // The one way into a session's entry: `action(entry)` under the table's
  // read lock, or SessionNotFound.
  template <class F>
  auto require_session(std::string_view session_id, F&& action) const {
    using R = std::invoke_result_t<F, SessionEntry&>;
    using Out = std::expected<std::conditional_t<std::is_void_v<R>, void, R>, ClientError>;
    auto found = session_state().sessions.with(session_id, std::forward<F>(action));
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

  // A terminal shell for a host-side ACP terminal (terminals.cpp): the
  // agent's environment as it is, output into `output`, the exit into
  // `exit`. Returns the shell id at once.
  std::string acp_open_terminal(OpenShellOptions options, std::shared_ptr<AcpTerminalOutput> output,
                                rt::WatchSender<std::optional<std::int32_t>> exit) const;
};

}  // namespace korvane::client
