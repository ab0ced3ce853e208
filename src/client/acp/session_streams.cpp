// The three event streams of a session, each over a receiver of its own,
// and the recorder's stream, which skips nothing.
#include "client/acp/sessions.hpp"

#include "client/acp/acp_log.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "util/text.hpp"

namespace korvane::client {

std::expected<std::pair<SessionEventStream, Subscription>, ClientError> Sessions::on_session_event(
    std::string_view session_id) const {
  auto rx = require_session(session_id, [](SessionEntry& e) { return e.events.subscribe(); });
  if (!rx) return std::unexpected(std::move(rx.error()));
  return std::pair{SessionEventStream(std::move(*rx)), Subscription()};
}

std::expected<std::pair<PermissionRequestStream, Subscription>, ClientError> Sessions::on_permission_request(
    std::string_view session_id) const {
  auto rx = require_session(session_id, [](SessionEntry& e) { return e.permission_requests.subscribe(); });
  if (!rx) return std::unexpected(std::move(rx.error()));
  return std::pair{PermissionRequestStream(std::move(*rx)), Subscription()};
}

std::expected<std::pair<AgentExitStream, Subscription>, ClientError> Sessions::on_agent_exit(
    std::string_view session_id) const {
  auto rx = require_session(session_id, [](SessionEntry& e) { return e.agent_exits.subscribe(); });
  if (!rx) return std::unexpected(std::move(rx.error()));
  return std::pair{AgentExitStream(std::move(*rx)), Subscription()};
}

std::expected<SessionLogStream, ClientError> Sessions::on_session_log(std::string_view session_id) const {
  auto [sender, receiver] = rt::unbounded<JsonRpcNotification>();
  auto [finished, progress] = rt::watch<std::uint64_t>(0);
  // The old feed goes outside the session's lock: its recorder then ends
  // after what it holds.
  std::optional<SessionLogFeed> replaced;
  auto opened = require_session(session_id, [&](SessionEntry& e) {
    e.log_feed.with([&](std::optional<SessionLogFeed>& feed) {
      replaced = std::exchange(feed, SessionLogFeed{std::move(sender), 0, std::move(progress)});
    });
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return SessionLogStream(std::move(receiver), std::move(finished));
}

boost::asio::awaitable<void> Sessions::await_session_log(std::string session_id) const {
  // A recorder that is slow but moving is waited for; one that is stuck
  // must not hold the caller for ever.
  constexpr auto STALL_LIMIT = std::chrono::seconds(5);
  using Target = std::pair<std::uint64_t, rt::WatchReceiver<std::uint64_t>>;
  auto found = session_state().sessions.with(session_id, [](SessionEntry& e) {
    return e.log_feed.with([](std::optional<SessionLogFeed>& feed) -> std::optional<Target> {
      if (!feed) return std::nullopt;
      return Target{feed->sent, feed->finished};
    });
  });
  if (!found || !*found) co_return;
  auto& [target, finished] = **found;
  std::uint64_t seen = *finished.borrow_and_update();
  while (seen < target) {
    auto next = co_await rt::select_biased(finished.on_changed(), rt::after(STALL_LIMIT));
    if (next.index() == 0) {
      if (!std::get<0>(next)) co_return;  // the recorder is gone
      seen = *finished.borrow_and_update();
      continue;
    }
    acp_warn("session log is behind the prompt's answer",
             {{"session_id", util::quote_debug(session_id)},
              {"finished", std::to_string(seen)},
              {"queued", std::to_string(target)}});
    co_return;
  }
}

bool Sessions::is_session_agent_alive(std::string_view session_id) const {
  auto alive = session_state().sessions.with(session_id, [](SessionEntry& e) { return e.agent_alive.load(); });
  return alive && *alive;
}

}  // namespace korvane::client
