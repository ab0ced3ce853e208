// The three event streams of a session, each over a receiver of its own.
#include "client/core/korvane.hpp"

namespace korvane::client {

std::expected<std::pair<SessionEventStream, Subscription>, ClientError> Korvane::on_session_event(
    std::string_view session_id) const {
  auto rx = require_session(session_id, [](SessionEntry& e) { return e.events.subscribe(); });
  if (!rx) return std::unexpected(std::move(rx.error()));
  return std::pair{SessionEventStream(std::move(*rx)), Subscription()};
}

std::expected<std::pair<PermissionRequestStream, Subscription>, ClientError> Korvane::on_permission_request(
    std::string_view session_id) const {
  auto rx = require_session(session_id, [](SessionEntry& e) { return e.permission_requests.subscribe(); });
  if (!rx) return std::unexpected(std::move(rx.error()));
  return std::pair{PermissionRequestStream(std::move(*rx)), Subscription()};
}

std::expected<std::pair<AgentExitStream, Subscription>, ClientError> Korvane::on_agent_exit(
    std::string_view session_id) const {
  auto rx = require_session(session_id, [](SessionEntry& e) { return e.agent_exits.subscribe(); });
  if (!rx) return std::unexpected(std::move(rx.error()));
  return std::pair{AgentExitStream(std::move(*rx)), Subscription()};
}

}  // namespace korvane::client
