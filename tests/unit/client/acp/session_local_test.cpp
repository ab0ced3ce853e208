// Session operations that stay inside the client object: the table, live
// events, streams, the permission waiters, admission and prompt capture.
#include <gtest/gtest.h>

#include "client/acp/agent_requests.hpp"
#include "client/korvane.hpp"
#include "runtime/time.hpp"
#include "support/run_task.hpp"

namespace korvane::client {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run;

// Sets up a client around a bare record with one session, "s1", put straight into the table. No
// agent process or sidecar stands behind it, so the tests reach only what the client does by
// itself.
class LocalSession : public ::testing::Test {
 protected:
  LocalSession() {
    // Answers never race the timer: a test that wants it to pass shortens it.
    config_->timeouts.permission_reply = 10min;
    // The record and the fixture share one config object, which is how a test can shorten a
    // timeout after the setup.
    inner_->config = config_;
    inner_->executor = runtime_.executor();
    sessions().sessions.insert("s1", std::make_unique<SessionEntry>("echo"));
  }
  // Each call makes a new handle on the same record, so handles can be copied into coroutines and
  // still see the same sessions.
  Korvane vm() const { return Korvane(Vm(inner_)); }
  SessionState& sessions() const { return inner_->concerns.get<SessionState>(); }
  // Applies f to the entry of "s1" and passes on what the table's with() returns, which lets tests
  // read or change state that the public calls do not show.
  template <class F>
  auto entry(F&& f) {
    return sessions().sessions.with("s1", std::forward<F>(f));
  }

  rt::Runtime runtime_{2};
  std::shared_ptr<KorvaneConfig> config_ = std::make_shared<KorvaneConfig>();
  std::shared_ptr<KorvaneInner> inner_ = Vm::make_record(Korvane::concerns());
};

JsonRpcNotification update(nlohmann::json update) {
  return {"2.0", "session/update", nlohmann::json{{"sessionId", "s1"}, {"update", std::move(update)}}};
}

// Ids are compared case-sensitively, so "S1" does not find "s1". The getters report an unknown
// session as an empty value, where require_session gives an error.
TEST_F(LocalSession, LookupIsExactAndGettersNeverFail) {
  auto missing = vm().require_session("S1", [](SessionEntry&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: S1");
  EXPECT_EQ(vm().list_sessions(), (std::vector<SessionInfo>{{"s1", "echo"}}));
  EXPECT_FALSE(vm().get_session_agent_info("nope"));
  entry([](SessionEntry& e) { e.capabilities.set(AgentCapabilities{}); });
  EXPECT_FALSE(vm().get_session_capabilities("s1"));  // empty counts as none
  AgentCapabilities some;
  some.permissions = true;
  entry([&](SessionEntry& e) { e.capabilities.set(some); });
  EXPECT_TRUE(vm().get_session_capabilities("s1"));
}

TEST_F(LocalSession, LiveUpdatesPatchTheCacheAndArePublished) {
  auto [events, sub] = *vm().on_session_event("s1");
  // The first update comes before any mode state exists, and it must not create one. The second
  // finds mode "a" cached and moves it to "b".
  entry([](SessionEntry& e) {
    session::record_live_session_event(e, update({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "x"}}));
    EXPECT_FALSE(e.modes.get());  // no mode state cached: nothing to patch
    e.modes.set(SessionModeState{"a", {}});
    e.string_cache.with([](auto& c) {
      // An entry under an option's id overrides the value the agent reports, so "forced" replaces
      // "m1" below. The same cache also holds the methods of pending requests under a prefix, and
      // those must never be taken for option values.
      c["model"] = "forced";
      c[std::string(PENDING_METHOD_PREFIX) + "1"] = "session/prompt";
    });
    session::record_live_session_event(e, update({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "b"}}));
    session::record_live_session_event(
        e, update({{"sessionUpdate", "config_options_update"},
                   {"configOptions", {{{"id", "model"}, {"currentValue", "m1"}}, 5, {{"id", "__pending_method::1"}}}}}));
    session::record_live_session_event(e, {"2.0", "session/other", std::nullopt});
    EXPECT_EQ(e.modes.get()->current_mode_id, "b");
    auto options = e.config_options.get();
    ASSERT_EQ(options.size(), 2u);  // the number is left out
    EXPECT_EQ(options[0].current_value, "forced");
    EXPECT_FALSE(options[1].current_value);  // pending keys are never overrides
  });
  int seen = 0;
  // The coroutine gets its state as parameters and not as captures. The references stay valid
  // because run() does not return before the coroutine has finished.
  run(runtime_, [](SessionEventStream& s, int& n) -> boost::asio::awaitable<bool> {
    for (int i = 0; i < 4; ++i) {
      auto got = co_await s.next();
      if (!got) break;
      EXPECT_EQ(got->method, "session/update");
      ++n;
      // Leaves after the third update, so the test cannot hang waiting for a fourth event that may
      // not come.
      if (n == 3) break;
    }
    co_return true;
  }(events, seen));
  EXPECT_EQ(seen, 3);
}

TEST_F(LocalSession, StreamsSkipWhatTheyFellBehindOnAndEndWithTheEntry) {
  auto [events, a] = *vm().on_session_event("s1");
  auto [exits, b] = *vm().on_agent_exit("s1");
  entry([](SessionEntry& e) {
    e.events.send({"2.0", "early", std::nullopt});
    // With "early" this makes 1031 events for a stream that keeps 1024. The oldest seven, "early"
    // and "0" to "5", are lost, so reading starts at "6". The exit stream keeps 16 of its 17 in
    // the same way.
    for (int i = 0; i < 1030; ++i) e.events.send({"2.0", std::to_string(i), std::nullopt});
    for (std::uint32_t i = 0; i < 17; ++i) e.agent_exits.send(AgentExitEvent{"s1", "echo", "p", i, "never", i, 0});
  });
  // Subscribed after everything was sent, so this stream has nothing to deliver and goes straight
  // to its end.
  auto late = *vm().on_session_event("s1");
  // Destroying the entry closes the streams, but what they had buffered can still be read before
  // they report the end.
  sessions().sessions.remove("s1").reset();
  EXPECT_FALSE(vm().on_permission_request("s1"));

  run(runtime_, [](SessionEventStream& s, AgentExitStream& x, SessionEventStream& l) -> boost::asio::awaitable<bool> {
    std::vector<std::string> got;
    while (auto n = co_await s.next()) got.push_back(n->method);
    EXPECT_EQ(got.size(), 1024u);
    EXPECT_EQ(got.front(), "6");
    EXPECT_EQ(got.back(), "1029");
    int exits = 0;
    while (auto e = co_await x.next()) ++exits;
    EXPECT_EQ(exits, 16);
    EXPECT_FALSE(co_await l.next());
    // The end is lasting: asking again gives the end once more and does not wait.
    EXPECT_FALSE(co_await s.next());
    co_return true;
  }(events, exits, late.first));
}

// The recorder's stream loses nothing the broadcast would skip, and the wait
// for it ends only once the recorder has finished what was queued.
TEST_F(LocalSession, LogStreamKeepsEverythingAndItsWaitFollowsTheRecorder) {
  // The subscription has to come before the events, and 3000 of them is well past the 1024 at
  // which the broadcast starts to skip.
  auto log = *vm().on_session_log("s1");
  entry([](SessionEntry& e) {
    for (int i = 0; i < 3000; ++i) session::record_live_session_event(e, update({{"n", i}}));
    session::record_live_session_event(e, {"2.0", "session/other", std::nullopt});  // not a session update
  });
  EXPECT_FALSE(vm().on_session_log("nobody"));

  run(runtime_, [](Korvane vm, SessionLogStream& log) -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Started before anything is read, so the wait has to span the whole backlog.
    auto waiter = rt::detail::spawn_here(ex, vm.await_session_log("s1"));
    for (int i = 0; i < 3000; ++i) {
      auto n = co_await log.next();
      EXPECT_TRUE(n && (*n->params)["update"]["n"] == i) << i;
      // The one just taken is not finished until the next is asked for.
      EXPECT_FALSE(waiter.is_finished()) << i;
    }
    auto idle = rt::detail::spawn_here(ex, log.next());  // finishes the last one, then waits
    EXPECT_TRUE(co_await waiter.join());
    // A new recorder takes over: the old stream ends.
    auto next = vm.on_session_log("s1");
    EXPECT_TRUE(next);
    // The old stream ends without a value. This also shows that `session/other` never entered the
    // log, as the idle read would have returned it.
    auto ended = co_await idle.join();
    EXPECT_TRUE(ended && !*ended);
    co_return true;
  }(vm(), log));
}

// Walks one session through the ways a permission question can end: no subscriber, an answer by
// id, an answer through the responder, a timeout, and the closing of the session. The results are
// collected in order and compared at the end.
TEST_F(LocalSession, PermissionWaitsAnswersAndEndings) {
  // No subscriber: "reject" at once, nothing registered.
  EXPECT_EQ(run(runtime_, vm().deliver_sidecar_permission_request("s1", "p0", {})), "reject");
  EXPECT_EQ(run(runtime_, vm().deliver_sidecar_permission_request("gone", "p0", {})), std::nullopt);

  auto [questions, sub] = *vm().on_permission_request("s1");
  Korvane k = vm();
  auto outcome = run(runtime_, [](Korvane k, PermissionRequestStream& q, KorvaneConfig& config) -> boost::asio::awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    // Answered by id.
    auto first = rt::spawn(rt::Executor::current(),
                           k.deliver_sidecar_permission_request("s1", "p1", {{"description", "rm -rf"}}));
    // Receiving the question proves that its waiter is registered, so the duplicate below really
    // meets a taken id.
    auto asked = co_await q.next();
    EXPECT_EQ(asked->description, "rm -rf");
    // A second question under a waiting id ends at once; answers reach the first.
    out.push_back(co_await k.deliver_sidecar_permission_request("s1", "p1", {}));
    // The reply goes to the waiter of that id, which resumes with "always". The response returned
    // here only confirms the delivery to whoever answered.
    auto answered = co_await k.respond_permission("s1", "p1", PermissionReply::Always);
    EXPECT_EQ(answered->result, (nlohmann::json{{"permissionId", "p1"}, {"reply", "always"}, {"via", "sidecar-request"}}));
    out.push_back(*co_await first.join());
    // Answered through the question's responder.
    auto second = rt::spawn(rt::Executor::current(), k.deliver_sidecar_permission_request("s1", "p2", {}));
    (void)co_await q.next();  // the duplicate of p1 was published too
    auto p2 = co_await q.next();
    EXPECT_EQ(p2->permission_id, "p2");
    // The responder belongs to this one question, so neither session nor id is named.
    p2->responder.respond(PermissionReply::Once);
    out.push_back(*co_await second.join());
    // Unanswered: none after the timer, and the waiter is gone.
    config.timeouts.permission_reply = 20ms;  // no other wait reads it meanwhile
    // Awaited directly and never answered, so it returns only when the 20 ms are over. Its
    // question stays queued in the stream.
    out.push_back(co_await k.deliver_sidecar_permission_request("s1", "p3", {}));
    config.timeouts.permission_reply = 10min;
    // Closing ends every wait with "reject".
    auto third = rt::spawn(rt::Executor::current(), k.deliver_sidecar_permission_request("s1", "p4", {}));
    auto fourth = rt::spawn(rt::Executor::current(), k.deliver_sidecar_permission_request("s1", "p5", {}));
    // A question is published once its waiter is in.
    for (int waiting = 0; waiting < 2;) {
      auto asked = co_await q.next();
      if (!asked) break;
      // The first question read is the leftover p3, which does not count. p4 and p5 count one
      // each, in whichever order the two tasks ran.
      waiting += asked->permission_id != "p3";
    }
    // Called only after both waiters are in. A waiter registered later would miss the rejection
    // and sit out its ten minutes.
    k.reject_pending_permission_replies("s1");
    out.push_back(*co_await third.join());
    out.push_back(*co_await fourth.join());
    co_return out;
  }(k, questions, *config_));
  // In order: the duplicate of p1, p1 itself, p2, the unanswered p3, then p4 and p5.
  EXPECT_EQ(outcome, (std::vector<std::optional<std::string>>{"reject", "always", "once", std::nullopt, "reject", "reject"}));
  // Each way of ending has to remove its waiter, otherwise the id would stay taken and the next
  // question under it would be rejected.
  EXPECT_EQ(entry([](SessionEntry& e) { return e.permission_waiters.with([](auto& w) { return w.size(); }); }), 0u);
  auto missing = run(runtime_, vm().respond_permission("gone", "p1", PermissionReply::Once));
  EXPECT_EQ(missing.error().message(), "session not found: gone");
}

TEST_F(LocalSession, AdmissionConsumesIdsAndHoldsTheLimit) {
  auto absent = run(runtime_, vm().send_session_request("gone", "m", std::nullopt));
  EXPECT_EQ(absent.error(), ClientError(ClientError::SessionNotFound{"gone"}));
  // The refused request used up an id all the same. Ids are taken before the session is looked up,
  // so they may have gaps.
  EXPECT_EQ(sessions().next_session_request_id.load(), 2u);
  entry([](SessionEntry& e) {
    e.pending_calls.with([](auto& calls) {
      // Fills the table exactly to its limit. The negative keys cannot clash with ids from the
      // counter, which are positive.
      for (std::int64_t i = 0; i < 1024; ++i) calls.emplace(-1 - i, rt::oneshot<JsonRpcResponse>().first);
    });
  });
  auto full = run(runtime_, vm().send_session_request("s1", "m", std::nullopt));
  EXPECT_EQ(full.error().message(),
            "sidecar error: session pending request limit exceeded: at most 1024 requests can be in flight per session");
  // A request refused at the limit must leave no pending-method entry behind, since no response
  // would ever clear it.
  EXPECT_EQ(entry([](SessionEntry& e) { return e.string_cache.get().size(); }), 0u);

  vm().abort_pending_session_requests("s1");
  // An unknown session is ignored here, where most calls would report it as not found.
  vm().abort_pending_session_requests("gone");
  EXPECT_EQ(entry([](SessionEntry& e) { return session::pending_session_request_count(e); }), 0u);
}

// The response for a closed session carries an error and no result, and closing an id that never
// existed is an error and not a silent success.
TEST_F(LocalSession, ClosedResponseAndUnknownClose) {
  auto closed = session::session_closed_response("s9");
  EXPECT_EQ(closed.error->code, -32000);
  EXPECT_EQ(closed.error->message, "Session closed: s9");
  EXPECT_FALSE(closed.result);
  auto never = run(runtime_, [](Korvane k) -> boost::asio::awaitable<std::expected<void, ClientError>> {
    co_return k.close_session("never");
  }(vm()));
  EXPECT_EQ(never.error().message(), "session not found: never");
}

// Only the update inside the params counts, not the notification's method. A notification without
// params, or with text that is no string, succeeds without adding text or raising the chunk count.
TEST(PromptCapture, ChunksAndLimits) {
  auto chunk = [](std::string text) {
    return JsonRpcNotification{
        "2.0", "anything",
        nlohmann::json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", std::move(text)}}}}}}};
  };
  PromptCapture state;
  ASSERT_TRUE(session::accumulate_agent_message_chunk(chunk("Hel"), state));
  ASSERT_TRUE(session::accumulate_agent_message_chunk(chunk("lo"), state));
  ASSERT_TRUE(session::accumulate_agent_message_chunk({"2.0", "x", std::nullopt}, state));
  ASSERT_TRUE(session::accumulate_agent_message_chunk(
      {"2.0", "x", nlohmann::json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", 1}}}}}}},
      state));
  EXPECT_EQ(state.text, "Hello");
  EXPECT_EQ(state.chunks, 2u);

  PromptCapture big;
  // One byte below the limit, so "b" fills it exactly and is accepted. "c" would make 16777217
  // bytes and is refused before anything is appended, which leaves the text at the limit.
  big.text.assign(PROMPT_TEXT_LIMIT - 1, 'a');
  ASSERT_TRUE(session::accumulate_agent_message_chunk(chunk("b"), big));
  auto over = session::accumulate_agent_message_chunk(chunk("c"), big);
  EXPECT_EQ(over.error().message(), "sidecar error: prompt text capture is 16777217 bytes, limit is 16777216");
  EXPECT_EQ(big.text.size(), PROMPT_TEXT_LIMIT);

  PromptCapture many;
  // The number of chunks has a limit of its own, reached here with no text captured at all, so a
  // stream of tiny chunks is bounded too.
  many.chunks = PROMPT_CHUNK_LIMIT;
  EXPECT_EQ(session::accumulate_agent_message_chunk(chunk("x"), many).error().message(),
            "sidecar error: prompt chunk tracking limit exceeded: at most 262144 chunks can be captured per prompt");
}

}  // namespace
}  // namespace korvane::client
