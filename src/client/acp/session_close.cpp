// Closing a session: answered at once, done by a detached task that ends
// the session's waits and streams locally before it asks the sidecar.
#include "client/acp/sessions.hpp"

#include <algorithm>

namespace korvane::client {

namespace {

bool recently_closed(const SessionState& inner, std::string_view session_id) {
  return inner.closed_sessions.with([&](const std::deque<std::string>& closed) {
    return std::find(closed.begin(), closed.end(), session_id) != closed.end();
  });
}

boost::asio::awaitable<void> close_task(Sessions client, std::string session_id) {
  co_await client.close_session_task(std::move(session_id));
}

}  // namespace

std::expected<void, ClientError> Sessions::close_session(std::string session_id) const {
  if (!session_state().sessions.contains(session_id) && !recently_closed(session_state(), session_id))
    return std::unexpected(ClientError::SessionNotFound{std::move(session_id)});
  session_state().closing_sessions.with([&](auto& closing) { closing.insert(session_id); });
  rt::spawn(inner_->executor, close_task(*this, std::move(session_id))).detach();
  return {};
}

boost::asio::awaitable<void> Sessions::close_session_task(std::string session_id) const {
  if (!recently_closed(session_state(), session_id)) {
    abort_pending_session_requests(session_id);
    reject_pending_permission_replies(session_id);
    // Dropping the entry closes its channels: every stream of the session ends.
    session_state().sessions.remove(session_id).reset();
    session_state().closed_sessions.with([&](std::deque<std::string>& closed) {
      closed.push_back(session_id);
      while (closed.size() > CLOSED_SESSION_RECORD_LIMIT) closed.pop_front();
    });
    // The sidecar's answer changes nothing here.
    acp::AcpRequest close{acp::AcpCloseSessionRequest{session_id}};
    (void)co_await send_acp_request(std::move(close));
  }
  session_state().closing_sessions.with([&](auto& closing) { closing.erase(session_id); });
}

}  // namespace korvane::client
