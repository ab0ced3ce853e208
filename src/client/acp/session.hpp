// Agent sessions of one VM, the parts that stand beside the Sessions calls:
// the session state as the sidecar reports it, the event streams, the
// session helpers (state conversion and caching, live events, prompt
// capture, the closed-call answer), and the ACP extension constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp-protocol/acp_messages.hpp"
#include "client/acp/session_table.hpp"
#include "client/core/client_error.hpp"
#include "client/core/json_rpc.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/watch.hpp"
#include "json/json_reader.hpp"

namespace korvane::client {

inline constexpr std::string_view DEFAULT_SESSION_CWD = "/workspace";
inline constexpr std::string_view CLIENT_CAPABILITIES_JSON = R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true})";
inline constexpr std::size_t SESSION_PENDING_REQUEST_LIMIT = 1024;
inline constexpr std::size_t PROMPT_CHUNK_LIMIT = 262144;
inline constexpr std::size_t PROMPT_TEXT_LIMIT = 16777216;

// The session state of an ACP reply, its JSON texts parsed (member order
// and repeated keys kept for the record readers).
struct SessionStateResponse {
  std::optional<json::Node> modes;
  std::vector<json::Node> config_options;
  std::optional<json::Node> agent_capabilities;
  std::optional<json::Node> agent_info;
};

// The values of one session channel published after the subscription;
// values the reader fell behind on are skipped. Holds only its receiver.
template <class T>
class SessionStream {
 public:
  explicit SessionStream(rt::BroadcastReceiver<T> receiver) : receiver_(std::move(receiver)) {}
  SessionStream(SessionStream&&) noexcept = default;
  SessionStream& operator=(SessionStream&&) noexcept = default;

  // The next value, or none once the session's entry is gone and every held
  // value was taken (and on every call after that).
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      auto value = co_await receiver_.recv();
      if (value) co_return std::move(*value);
      if (value.error().closed()) co_return std::nullopt;
    }
  }

 private:
  rt::BroadcastReceiver<T> receiver_;
};
using SessionEventStream = SessionStream<JsonRpcNotification>;
using PermissionRequestStream = SessionStream<PermissionRequest>;
using AgentExitStream = SessionStream<AgentExitEvent>;

// Every notification of a session from its opening on, in order, none
// skipped: the recorder's path. Asking for the next one marks the one taken
// before as finished, which is what `Sessions::await_session_log` waits for.
class SessionLogStream {
 public:
  SessionLogStream(rt::Receiver<JsonRpcNotification> receiver, rt::WatchSender<std::uint64_t> finished)
      : receiver_(std::move(receiver)), finished_(std::move(finished)) {}
  SessionLogStream(SessionLogStream&&) noexcept = default;
  SessionLogStream& operator=(SessionLogStream&&) noexcept = default;

  // None once the session's entry is gone, or another recorder has taken
  // over, and every queued notification was taken.
  boost::asio::awaitable<std::optional<JsonRpcNotification>> next() {
    finished_.send(taken_);
    auto value = co_await receiver_.recv();
    if (value) ++taken_;
    co_return value;
  }

 private:
  rt::Receiver<JsonRpcNotification> receiver_;
  rt::WatchSender<std::uint64_t> finished_;
  std::uint64_t taken_ = 0;
};

// Capture of one prompt call.
struct PromptCapture {
  std::string text;
  std::size_t chunks = 0;
  std::optional<ClientError> error;  // the first capture error
};

namespace session {

std::expected<std::optional<json::Node>, ClientError> parse_optional_json(
    const std::optional<std::string>& text, std::string_view field);
std::expected<SessionStateResponse, ClientError> session_state_from_acp(const acp::AcpSessionStateResponse& reply);
std::expected<std::pair<std::string, SessionStateResponse>, ClientError> session_created_from_acp(
    const acp::AcpSessionCreatedResponse& reply);

void sync_session_state(SessionEntry& entry, const SessionStateResponse& state);
void apply_synthetic_config_overrides(SessionEntry& entry);
// Caches what a "session/update" says about modes and options, then
// publishes it (and queues it for the recorder); other notifications are
// dropped.
void record_live_session_event(SessionEntry& entry, JsonRpcNotification notification);

// "unexpected response to {request}: {reply}".
ClientError unexpected_acp_response(std::string_view request, const acp::AcpResponse& reply);
// The answer of a call ended by its session's close: code -32000.
JsonRpcResponse session_closed_response(std::string_view session_id);
std::size_t pending_session_request_count(const SessionEntry& entry);

std::expected<void, ClientError> accumulate_agent_message_chunk(const JsonRpcNotification& notification,
                                                                PromptCapture& capture);
ClientError prompt_text_limit_error(std::size_t bytes);

}  // namespace session

}  // namespace korvane::client
