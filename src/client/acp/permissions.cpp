// The permission exchange of a session: a question published to the
// session's listeners, its waiter, the answer by id, and the end of every
// wait when the session closes.
#include "client/acp/sessions.hpp"

#include "runtime/time.hpp"

namespace korvane::client {

namespace {

// Passes an answer given through the question's responder on by id. Holds
// the VM weakly: a question nobody answers must not keep the VM alive.
boost::asio::awaitable<void> forward_permission_answer(std::weak_ptr<KorvaneInner> vm, std::string session_id,
                                                       std::string permission_id,
                                                       rt::OneshotReceiver<PermissionReply> answers) {
  auto answer = co_await answers.recv();
  if (!answer) co_return;  // every copy of the question is gone
  auto inner = vm.lock();
  if (!inner) co_return;
  const Sessions vm_of_question{Vm(std::move(inner))};
  (void)co_await vm_of_question.respond_permission(std::move(session_id), std::move(permission_id), *answer);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> Sessions::deliver_sidecar_permission_request(
    std::string session_id, std::string permission_id, nlohmann::json params) const {
  auto [waiter, answer] = rt::oneshot<PermissionReply>();
  auto [responder, responder_answers] = PermissionResponder::create();
  std::optional<std::string> description;
  if (auto it = params.is_object() ? params.find("description") : params.end();
      params.is_object() && it != params.end() && it->is_string())
    description = it->get<std::string>();
  PermissionRequest request{permission_id, std::move(description), std::move(params), std::move(responder)};

  enum class Delivery { Published, NoSubscriber };
  auto delivered = session_state().sessions.with(session_id, [&](SessionEntry& entry) {
    if (entry.permission_requests.receiver_count() == 0) return Delivery::NoSubscriber;
    // An older question under the same id keeps its waiter; this one's is
    // dropped, so it ends at once with "reject".
    entry.permission_waiters.with([&](auto& waiters) { waiters.try_emplace(permission_id, std::move(waiter)); });
    entry.permission_requests.send(std::move(request));
    return Delivery::Published;
  });
  if (!delivered) co_return std::nullopt;
  if (*delivered == Delivery::NoSubscriber) co_return std::string("reject");
  // The waiter did not go in: drop it here rather than with this frame.
  { auto dropped = std::move(waiter); }

  rt::spawn(inner_->executor,
            forward_permission_answer(inner_, session_id, permission_id, std::move(responder_answers)))
      .detach();

  auto first = co_await rt::select(answer.on_recv(), rt::after(inner_->config->timeouts.permission_reply));
  if (first.index() == 0) {
    auto& reply = std::get<0>(first);
    co_return std::string(reply ? permission_reply_text(*reply) : "reject");
  }
  std::optional<rt::OneshotSender<PermissionReply>> expired;
  session_state().sessions.with(session_id, [&](SessionEntry& entry) {
    entry.permission_waiters.with([&](auto& waiters) {
      if (auto it = waiters.find(permission_id); it != waiters.end()) {
        expired.emplace(std::move(it->second));
        waiters.erase(it);
      }
    });
  });
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<JsonRpcResponse, ClientError>> Sessions::respond_permission(
    std::string session_id, std::string permission_id, PermissionReply reply) const {
  auto taken = require_session(session_id, [&](SessionEntry& entry) {
    std::optional<rt::OneshotSender<PermissionReply>> waiter;
    entry.permission_waiters.with([&](auto& waiters) {
      if (auto it = waiters.find(permission_id); it != waiters.end()) {
        waiter.emplace(std::move(it->second));
        waiters.erase(it);
      }
    });
    return waiter;
  });
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (*taken) {
    (void)std::move(**taken).send(reply);  // the wait may have just ended
    nlohmann::json result{
        {"permissionId", permission_id}, {"reply", permission_reply_text(reply)}, {"via", "sidecar-request"}};
    co_return JsonRpcResponse{"2.0", JsonRpcId(std::monostate{}), std::move(result), std::nullopt};
  }
  nlohmann::json params{{"permissionId", permission_id}, {"reply", permission_reply_text(reply)}};
  co_return co_await send_session_request(std::move(session_id), "request/permission", std::move(params));
}

void Sessions::reject_pending_permission_replies(std::string_view session_id) const {
  std::vector<rt::OneshotSender<PermissionReply>> dropped;
  session_state().sessions.with(session_id, [&](SessionEntry& entry) {
    entry.permission_waiters.with([&](auto& waiters) {
      for (auto& [id, sender] : waiters) dropped.push_back(std::move(sender));
      waiters.clear();
    });
  });
}

}  // namespace korvane::client
