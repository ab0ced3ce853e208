// Prompting a session: the "session/prompt" call, and the agent's text
// captured from the chunks it streams while the call runs.
#include "client/acp/agent_requests.hpp"
#include "client/acp/sessions.hpp"

#include <fmt/format.h>

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

using Unexpected = std::unexpected<ClientError>;

namespace {

using Call = std::expected<JsonRpcResponse, ClientError>;

boost::asio::awaitable<Call> call(Sessions client, std::string session_id, nlohmann::json params) {
  co_return co_await client.send_session_request(std::move(session_id), "session/prompt", std::move(params));
}

void capture(const JsonRpcNotification& notification, PromptCapture& state) {
  if (auto added = session::accumulate_agent_message_chunk(notification, state); !added && !state.error)
    state.error = std::move(added.error());
}

}  // namespace

namespace session {

ClientError prompt_text_limit_error(std::size_t bytes) {
  return ClientError::Sidecar{fmt::format("prompt text capture is {} bytes, limit is {}", bytes, PROMPT_TEXT_LIMIT)};
}

std::expected<void, ClientError> accumulate_agent_message_chunk(const JsonRpcNotification& notification,
                                                                PromptCapture& state) {
  if (!notification.params || !notification.params->is_object()) return {};
  auto update = notification.params->find("update");
  if (update == notification.params->end() || !update->is_object()) return {};
  auto kind = update->find("sessionUpdate");
  if (kind == update->end() || *kind != "agent_message_chunk") return {};
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return {};
  auto text = content->find("text");
  if (text == content->end() || !text->is_string()) return {};
  if (state.chunks >= PROMPT_CHUNK_LIMIT)
    return Unexpected(ClientError::Sidecar{fmt::format(
        "prompt chunk tracking limit exceeded: at most {} chunks can be captured per prompt", PROMPT_CHUNK_LIMIT)});
  const auto& piece = text->get_ref<const std::string&>();
  const std::size_t total = state.text.size() + piece.size();
  if (total > PROMPT_TEXT_LIMIT) return Unexpected(prompt_text_limit_error(total));
  state.text += piece;
  ++state.chunks;
  return {};
}

}  // namespace session

boost::asio::awaitable<std::expected<PromptResult, ClientError>> Sessions::prompt(std::string session_id,
                                                                                std::string text) const {
  // Subscribed before the prompt is sent, so none of its updates is missed;
  // a feed of its own, so none is skipped when this task falls behind.
  auto [feed, updates] = rt::unbounded<JsonRpcNotification>();
  auto subscribed = require_session(session_id, [&](SessionEntry& e) {
    e.prompt_feeds.with([&](std::vector<rt::UnboundedSender<JsonRpcNotification>>& feeds) {
      feeds.push_back(std::move(feed));
    });
  });
  if (!subscribed) co_return Unexpected(std::move(subscribed.error()));
  struct LeaveOnExit {
    const Sessions& client;
    const std::string& session_id;
    rt::Receiver<JsonRpcNotification>& updates;
    ~LeaveOnExit() {
      updates.close();
      (void)client.require_session(session_id, [](SessionEntry& e) {
        e.prompt_feeds.with([](std::vector<rt::UnboundedSender<JsonRpcNotification>>& feeds) {
          std::erase_if(feeds, [](const auto& f) { return f.is_closed(); });
        });
      });
    }
  } leave_on_exit{*this, session_id, updates};

  // ACP names the session in every prompt request, and the relay passes the
  // params on to the agent as they are.
  nlohmann::json params{{"prompt", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
                        {"sessionId", session_id}};
  auto running = rt::detail::spawn_here(co_await boost::asio::this_coro::executor,
                                        call(*this, session_id, std::move(params)));
  struct AbortOnExit {
    rt::Task<Call>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{running};

  PromptCapture state;
  std::optional<rt::TaskResult<Call>> reply;
  bool updates_open = true;
  while (!reply && updates_open) {
    auto next = co_await rt::select_biased(running.on_join(), updates.on_recv());
    if (next.index() == 0) {
      reply = std::move(std::get<0>(next));
    } else if (auto& update = std::get<1>(next)) {
      capture(*update, state);
    } else {
      updates_open = false;
    }
  }
  if (!reply) reply = co_await running.join();
  // The answer bypasses the event pump, which may still hold the chunks the
  // sidecar sent before it: wait until it has passed them on, then take
  // every chunk that came before the answer but was not read yet.
  if (inner_->transport) co_await await_acp_events_handled(*inner_, inner_->transport->wire_events_sent());
  while (auto queued = updates.try_recv()) capture(*queued, state);

  if (!*reply) co_return Unexpected(ClientError::Sidecar{"prompt failed: " + reply->error().message});
  Call& answered = **reply;
  if (!answered) co_return Unexpected(std::move(answered.error()));
  if (state.error) co_return Unexpected(std::move(*state.error));
  co_return PromptResult{std::move(*answered), std::move(state.text)};
}

}  // namespace korvane::client
