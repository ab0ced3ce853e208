// JSON-RPC calls into a live session: admission under the session's limit,
// the wait for the sidecar's answer or the session's close, and the state
// refresh and cache update after an answered call.
#include "client/acp/sessions.hpp"

#include "runtime/time.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

using Unexpected = std::unexpected<ClientError>;

namespace {

std::string pending_key(std::int64_t call_id) { return std::string(PENDING_METHOD_PREFIX) + std::to_string(call_id); }

// Unregisters one pending call exactly once: at `cleanup`, or when the call
// is dropped (also when its caller abandons it).
class PendingSessionRequestGuard {
 public:
  PendingSessionRequestGuard(Sessions client, std::string session_id, std::int64_t call_id)
      : client_(std::move(client)), session_id_(std::move(session_id)), call_id_(call_id) {}
  PendingSessionRequestGuard(const PendingSessionRequestGuard&) = delete;
  PendingSessionRequestGuard& operator=(const PendingSessionRequestGuard&) = delete;
  ~PendingSessionRequestGuard() { cleanup(); }

  void cleanup() {
    if (!armed_) return;
    armed_ = false;
    client_.cleanup_pending_resolver(session_id_, call_id_);
  }

 private:
  Sessions client_;
  std::string session_id_;
  std::int64_t call_id_;
  bool armed_ = true;
};

using Exchange = std::expected<acp::AcpResponse, ClientError>;

// By value, so the exchange does not depend on the caller's frame.
boost::asio::awaitable<Exchange> exchange(Sessions client, acp::AcpRequest request) {
  co_return co_await client.send_acp_request(std::move(request));
}

}  // namespace

namespace session {

JsonRpcResponse session_closed_response(std::string_view session_id) {
  return JsonRpcResponse{"2.0", JsonRpcId(std::monostate{}), std::nullopt,
                         JsonRpcError{-32000, "Session closed: " + std::string(session_id), std::nullopt}};
}

std::size_t pending_session_request_count(const SessionEntry& entry) {
  return entry.pending_calls.with([](const auto& calls) { return calls.size(); });
}

}  // namespace session

void Sessions::cleanup_pending_resolver(std::string_view session_id, std::int64_t call_id) const {
  std::optional<rt::OneshotSender<JsonRpcResponse>> dropped;
  session_state().sessions.with(session_id, [&](SessionEntry& entry) {
    entry.pending_calls.with([&](auto& calls) {
      if (auto it = calls.find(call_id); it != calls.end()) {
        dropped.emplace(std::move(it->second));
        calls.erase(it);
      }
    });
    entry.string_cache.with([&](auto& cache) { cache.erase(pending_key(call_id)); });
  });
}

void Sessions::abort_pending_session_requests(std::string_view session_id) const {
  session_state().sessions.with(session_id, [&](SessionEntry& entry) {
    std::vector<std::int64_t> ids;
    entry.pending_calls.with([&](const auto& calls) {
      for (const auto& [id, sender] : calls) ids.push_back(id);
    });
    for (std::int64_t id : ids) {
      std::optional<rt::OneshotSender<JsonRpcResponse>> resolver;
      entry.pending_calls.with([&](auto& calls) {
        if (auto it = calls.find(id); it != calls.end()) {
          resolver.emplace(std::move(it->second));
          calls.erase(it);
        }
      });
      if (resolver) (void)std::move(*resolver).send(session::session_closed_response(session_id));
      entry.string_cache.with([&](auto& cache) { cache.erase(pending_key(id)); });
    }
  });
}

boost::asio::awaitable<std::expected<JsonRpcResponse, ClientError>> Sessions::send_session_request(
    std::string session_id, std::string method, std::optional<nlohmann::json> params) const {
  const auto call_id = static_cast<std::int64_t>(session_state().next_session_request_id.fetch_add(1));
  auto [resolver, answer] = rt::oneshot<JsonRpcResponse>();

  auto admitted = require_session(session_id, [&](SessionEntry& entry) -> bool {
    std::lock_guard admission(entry.pending_lock);
    if (session::pending_session_request_count(entry) >= SESSION_PENDING_REQUEST_LIMIT) return false;
    entry.pending_calls.with([&](auto& calls) { calls.emplace(call_id, std::move(resolver)); });
    entry.string_cache.with([&](auto& cache) { cache.try_emplace(pending_key(call_id), method); });
    return true;
  });
  if (!admitted) co_return Unexpected(std::move(admitted.error()));
  if (!*admitted)
    co_return Unexpected(ClientError::Sidecar{"session pending request limit exceeded: at most " +
                                              std::to_string(SESSION_PENDING_REQUEST_LIMIT) +
                                              " requests can be in flight per session"});
  PendingSessionRequestGuard guard(*this, session_id, call_id);

  std::optional<std::string> params_text;
  if (params) {
    try {
      params_text = params->dump();
    } catch (const nlohmann::json::exception& e) {
      co_return Unexpected(ClientError::Sidecar{std::string("failed to encode session params: ") + e.what()});
    }
  }

  auto request = acp::AcpRequest{acp::AcpSessionRequest{session_id, method, std::move(params_text)}};
  auto call = rt::detail::spawn_here(co_await boost::asio::this_coro::executor, exchange(*this, std::move(request)));
  struct AbortOnExit {
    rt::Task<Exchange>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{call};

  // The session's close answers first when both are ready.
  auto first = co_await rt::select_biased(answer.on_recv(), call.on_join());
  guard.cleanup();
  if (first.index() == 0) {
    call.abort();
    (void)co_await call.join();
    auto& closed = std::get<0>(first);
    co_return closed ? std::move(*closed) : session::session_closed_response(session_id);
  }
  auto& joined = std::get<1>(first);
  if (!joined) co_return Unexpected(ClientError::Sidecar{"session request failed: " + joined.error().message});
  Exchange& reply = *joined;
  if (!reply) co_return Unexpected(std::move(reply.error()));
  auto* rpc = std::get_if<acp::AcpSessionRpcResponse>(&*reply);
  if (!rpc) co_return Unexpected(session::unexpected_acp_response("AcpSessionRequest", *reply));
  auto response = parse_json_rpc_response(rpc->response);
  if (!response)
    co_return Unexpected(ClientError::Sidecar{"malformed session rpc response: " + response.error().text()});

  (void)co_await hydrate_session_state(session_id);
  if (!response->error)
    if (auto updated = apply_post_send_cache_updates(session_id, method, params); !updated)
      co_return Unexpected(std::move(updated.error()));
  co_return std::move(*response);
}

}  // namespace korvane::client
