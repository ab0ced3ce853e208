// Sessions of a real client on the dev sidecar, with the dev agent behind
// it: prompting, permission questions, cached state, close, crashes and the
// agent's requests to the host.
#include <filesystem>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "client/acp/agent_requests.hpp"
#include "client/core/scopes.hpp"
#include "fixture.hpp"
#include "runtime/time.hpp"

namespace korvane::client::testing {
namespace {

using nlohmann::json;
using Awaitable = boost::asio::awaitable<bool>;

// Fixture that holds one client per test. A test calls vm() first, because open() and prompt() use
// vm_ without checking it; both block on runtime_ until the client's coroutine has finished.
class Sessions : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, but TearDown still runs, then
    // with no client in vm_.
    if (!std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
      FAIL() << "the dev agent's packages are not installed: run scripts/setup";
  }
  void TearDown() override {
    // vm_ is empty when SetUp gave up or when the test has reset it itself. A live client is shut
    // down before the base fixture is torn down.
    if (vm_) shutdown(*vm_);
    ClientTest::TearDown();
  }
  // The long default keeps the permission timer out of the way; a test about the timer passes a
  // short one.
  Korvane& vm(std::chrono::milliseconds permission_timeout = 120s) {
    auto c = config();
    c.timeouts.permission_reply = permission_timeout;
    vm_ = create(std::move(c));
    return *vm_;
  }
  std::string open(const std::string& agent_type) {
    auto id = run(runtime_, vm_->create_session(agent_type, {}));
    // The helper returns a value, so the ASSERT macros cannot be used here. The exception ends the
    // test and carries the client's message into the report.
    if (!id) throw std::runtime_error("create_session: " + id.error().message());
    return *id;
  }
  PromptResult prompt(const std::string& id, std::string text) {
    auto r = run(runtime_, vm_->prompt(id, std::move(text)));
    if (!r) throw std::runtime_error("prompt: " + r.error().message());
    return std::move(*r);
  }
  // Waits (bounded) until `done` holds.
  template <class F>
  bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
    return korvane::testing::eventually(std::forward<F>(done), limit);
  }
  // Optional because the client is made inside the test, with that test's timeout, and can be
  // dropped before the test ends.
  std::optional<Korvane> vm_;
};

// Answers every question of `questions` with `reply`, until the stream ends.
boost::asio::awaitable<int> answer_all(Korvane vm, std::string id, PermissionRequestStream questions,
                                       std::vector<PermissionReply> replies) {
  // The parameters are taken by value because this runs as a spawned task: the coroutine frame
  // must own them after the spawning statement has ended.
  int answered = 0;
  while (auto q = co_await questions.next()) {
    // Replies are used in turn and start again at the end: with three of them, the fourth question
    // has index 3 and gets replies[0]. The list must not be empty, since its size is the divisor.
    auto reply = replies.at(std::size_t(answered++) % replies.size());
    auto r = co_await vm.respond_permission(id, q->permission_id, reply);
    EXPECT_TRUE(r && r->result && (*r->result)["via"] == "sidecar-request");
  }
  co_return answered;
}

TEST_F(Sessions, PromptAnswerPermissionsAndCloseLeaveNothingBehind) {
  vm();
  const std::string id = open("permission");
  EXPECT_EQ(vm_->list_sessions(), (std::vector<SessionInfo>{{id, "permission"}}));
  EXPECT_EQ(vm_->get_session_agent_info(id)->name, "korvane-dev-agent");

  // All three subscriptions come before the first prompt. A question asked with no listener would
  // be rejected at once, and updates sent earlier could be missing from the count below.
  auto [events, s1] = *vm_->on_session_event(id);
  auto [exits, s2] = *vm_->on_agent_exit(id);
  auto [questions, s3] = *vm_->on_permission_request(id);
  // The answers come from a task of their own because prompt() blocks the test until the agent is
  // done, and the agent waits for its permission. Answering after prompt() would leave each
  // question to its timer.
  auto answering = rt::spawn(runtime_.executor(), answer_all(*vm_, id, std::move(questions),
                                                             {PermissionReply::Once, PermissionReply::Always,
                                                              PermissionReply::Reject}));
  EXPECT_EQ(prompt(id, "edit a").text, "permission: allow_once");
  EXPECT_EQ(prompt(id, "edit b").text, "permission: allow_always");
  auto rejected = prompt(id, "edit c");
  EXPECT_EQ(rejected.text, "permission: reject_once");
  EXPECT_EQ((*rejected.response.result)["stopReason"], "end_turn");

  ASSERT_TRUE(vm_->close_session(id));
  // The loop over the events ends only because the session was closed: next() then returns empty
  // once the queued events are read. The answering task ends in the same way, so its join()
  // returns too. Streams and task are passed as parameters and so live in the coroutine frame.
  auto ended = run(runtime_, [](SessionEventStream ev, AgentExitStream ex, rt::Task<int> answering) -> Awaitable {
    int updates = 0;
    while (auto n = co_await ev.next()) updates += n->method == "session/update";
    EXPECT_EQ(updates, 3);  // one chunk per answer
    // An ordinary close ends the exit stream without an exit event.
    EXPECT_FALSE(co_await ex.next());
    auto answered = co_await answering.join();
    EXPECT_EQ(answered.value_or(-1), 3);
    co_return true;
  }(std::move(events), std::move(exits), std::move(answering)));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(vm_->list_sessions().empty());
  // The entry in closing_sessions may outlast the return of close_session, so this polls.
  EXPECT_TRUE(eventually([&] { return vm_->session_state().closing_sessions.get().empty(); }));
  // Closed recently: closing again succeeds and asks the sidecar nothing.
  EXPECT_TRUE(vm_->close_session(id));
  EXPECT_FALSE(vm_->on_session_event(id));

  // A weak pointer watches the client object without keeping it alive. It has to be taken before
  // reset() drops the fixture's own handle; after that the object can only remain if something
  // else still holds it.
  std::weak_ptr<KorvaneInner> record = vm_->inner();
  shutdown(*vm_);
  vm_.reset();
  EXPECT_TRUE(eventually([&] { return record.expired(); })) << "a task still holds the client object";
}

TEST_F(Sessions, EchoTextIsCapturedAndStreamed) {
  vm();
  const std::string id = open("echo");
  auto [events, sub] = *vm_->on_session_event(id);
  auto result = prompt(id, "one two three");
  EXPECT_EQ(result.text, "one two three");
  auto seen = run(runtime_, [](SessionEventStream& ev) -> boost::asio::awaitable<std::string> {
    std::string text;
    // The echo comes as one chunk per word, so exactly three are read. The session is still open
    // and its stream has not ended, so waiting for a fourth would block.
    for (int i = 0; i < 3; ++i) {
      auto n = co_await ev.next();
      text += (*n->params)["update"]["content"]["text"].get<std::string>();
    }
    co_return text;
  }(events));
  EXPECT_EQ(seen, "one two three");
  EXPECT_EQ(run(runtime_, vm_->prompt("nope", "x")).error().message(), "session not found: nope");
}

// The answer overtakes the chunks sent before it when the event pump lags:
// the prompt still captures them all.
TEST_F(Sessions, EchoTextIsCompleteWhenTheEventPumpLags) {
  vm();
  const std::string id = open("echo");
  std::string words;
  // Builds "w0 w1 ... w99". Each word has its own number, so a lost or swapped chunk shows up in
  // the comparison.
  for (int i = 0; i < 100; ++i) words += (i ? " w" : "w") + std::to_string(i);
  set_acp_event_pump_delay(2ms);
  // The delay is set through a free function and not on this client, so it must be taken back even
  // when prompt() throws; the destructor sees to that.
  struct Undelay {
    ~Undelay() { set_acp_event_pump_delay({}); }
  } undelay;
  // The second round shows that no chunk of the first is left over to be counted into the next
  // answer.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(prompt(id, words).text, words);
}

TEST_F(Sessions, PermissionWithoutListenerIsRejectedAtOnce) {
  vm();  // the full timer: waiting for it would outlast the test's own limit
  const std::string id = open("permission");
  EXPECT_EQ(prompt(id, "no listener").text, "permission: reject_once");
}

TEST_F(Sessions, UnansweredPermissionIsRejectedWhenItsTimerEnds) {
  vm(300ms);
  const std::string id = open("permission");
  // With a listener in place the question is not rejected at once, so the 300 ms timer has to
  // decide. Nothing reads the stream until the prompt is over.
  auto [questions, sub] = *vm_->on_permission_request(id);
  EXPECT_EQ(prompt(id, "nobody answers").text, "permission: reject_once");
  // The question is still queued after its timer has ended, which gives the test a real id for the
  // late answer.
  auto asked = run(runtime_, [](PermissionRequestStream& q) -> boost::asio::awaitable<std::string> {
    co_return (co_await q.next())->permission_id;
  }(questions));
  // The waiter must be gone once the timer has decided, or each unanswered question would leave an
  // entry in the session.
  EXPECT_EQ(vm_->require_session(id, [](SessionEntry& e) { return e.permission_waiters.with([](const auto& w) { return w.size(); }); }).value(), 0u);
  // A late answer goes into the session, whose relay knows no such question.
  auto late = run(runtime_, vm_->respond_permission(id, asked, PermissionReply::Once));
  // The call itself succeeds; the refusal is in the reply's error field, so both levels are
  // checked.
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->error);
}

TEST_F(Sessions, ModesAndOptionsFollowAnsweredCallsOnly) {
  vm();
  const std::string id = open("modes");
  // Reads the cached state anew at every call, so the same lambda serves before and after a
  // change. value() throws if the session is gone.
  auto modes = [&] { return vm_->require_session(id, [](SessionEntry& e) { return e.modes.get(); }).value(); };
  auto option = [&](const std::string& name) {
    auto options = vm_->require_session(id, [](SessionEntry& e) { return e.config_options.get(); }).value();
    for (auto& o : options)
      if (o.id == name) return o.current_value;
    // An unknown option name gives an empty optional, which differs from every string expected
    // below.
    return std::optional<std::string>();
  };
  ASSERT_TRUE(modes());
  EXPECT_EQ(modes()->current_mode_id, "ask");
  EXPECT_EQ(modes()->available_modes.size(), 2u);
  EXPECT_EQ(option("model"), "fast");

  auto set_mode = run(runtime_, vm_->send_session_request(id, "session/set_mode", json{{"sessionId", id}, {"modeId", "code"}}));
  ASSERT_TRUE(set_mode);
  EXPECT_FALSE(set_mode->error);
  // There is no polling here: the cache must already hold the new mode when the caller gets the
  // reply. The model option below follows the same rule.
  EXPECT_EQ(modes()->current_mode_id, "code");
  auto set_option = run(runtime_, vm_->send_session_request(id, "session/set_config_option",
                                                            json{{"sessionId", id}, {"configId", "model"}, {"value", "deep"}}));
  ASSERT_TRUE(set_option);
  EXPECT_FALSE(set_option->error);
  EXPECT_EQ(option("model"), "deep");

  // An error reply leaves the cache as it was.
  auto refused = run(runtime_, vm_->send_session_request(id, "session/set_mode", json{{"sessionId", id}, {"modeId", "fly"}}));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->error);
  EXPECT_EQ(modes()->current_mode_id, "code");
  EXPECT_EQ(vm_->require_session(id, [](SessionEntry& e) { return e.string_cache.get().size(); }).value(), 0u);
}

TEST_F(Sessions, ErrorReplyIsAnAnswerAndMalformedStateFailsCreation) {
  vm();
  const std::string id = open("error");
  auto info = vm_->get_session_agent_info(id);
  // An error sent by the agent is a reply and not a ClientError, so the helper does not throw and
  // the error is found inside the response.
  auto failed = prompt(id, "x");
  ASSERT_TRUE(failed.response.error);
  EXPECT_EQ(failed.response.error->message, "dev agent failed the prompt");
  EXPECT_EQ(vm_->get_session_agent_info(id), info);

  auto malformed = run(runtime_, vm_->create_session("malformed", {}));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message().starts_with("sidecar error: malformed ACP modes JSON: ")) << malformed.error().message();
  // The one session left is the "error" session opened above; the failed creation must not leave
  // an entry behind.
  EXPECT_EQ(vm_->list_sessions().size(), 1u);
}

TEST_F(Sessions, CloseAnswersAHangingCall) {
  vm();
  const std::string id = open("hang");
  // This agent does not answer, so the prompt is spawned; running it here would block the test
  // before it could close the session.
  auto pending = rt::spawn(runtime_.executor(), vm_->prompt(id, "wait"));
  // The close must find the call already pending. Closing sooner could overtake the prompt, which
  // would then meet a session that no longer exists. An unknown session counts as 0 and the poll
  // goes on.
  ASSERT_TRUE(eventually([&] {
    return vm_->require_session(id, [](SessionEntry& e) { return session::pending_session_request_count(e); })
               .value_or(0) == 1;
  }));
  ASSERT_TRUE(vm_->close_session(id));
  auto result = run(runtime_, [](rt::Task<std::expected<PromptResult, ClientError>> t) -> boost::asio::awaitable<
                                   std::expected<PromptResult, ClientError>> { co_return *co_await t.join(); }(std::move(pending)));
  // The close answers the call with an error reply, so the outer result holds a value and the
  // error is inside the response.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->response.error->code, -32000);
  EXPECT_EQ(result->response.error->message, "Session closed: " + id);
}

TEST_F(Sessions, CrashReachesTheExitStreamAndTheLog) {
  // Declared before the logger and the guard so that it is destroyed after them: the sink keeps a
  // reference to this stream.
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  capture->set_level(spdlog::level::warn);
  spdlog::set_default_logger(capture);
  // The default logger belongs to the whole process. The guard puts the old one back even when an
  // ASSERT leaves the test early.
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    ~Restore() { spdlog::set_default_logger(logger); }
  } restore{previous};

  vm();
  const std::string id = open("crash");
  // The subscription must exist before the prompt that makes the agent die.
  auto [exits, sub] = *vm_->on_agent_exit(id);
  (void)run(runtime_, vm_->prompt(id, "go"));  // the answer, or the error, of an agent that died
  auto exit = run(runtime_, [](AgentExitStream& x) -> boost::asio::awaitable<std::optional<AgentExitEvent>> {
    co_return co_await x.next();
  }(exits));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->session_id, id);
  EXPECT_EQ(exit->agent_type, "crash");
  EXPECT_EQ(exit->exit_code, 7);
  // The log line and the exit event are not tied to one order, so the log is polled.
  EXPECT_TRUE(eventually([&] { return log.str().find("acp agent adapter exited unexpectedly") != std::string::npos; }));
}

TEST_F(Sessions, AgentFileRequestsReachTheVmFiles) {
  vm();
  ASSERT_TRUE(run(runtime_, vm_->mkdirp("/workspace/d")));
  ASSERT_TRUE(run(runtime_, vm_->write_file("/workspace/a.txt", std::string("one\ntwo\n"))));
  const std::string id = open("files");
  // The prompt is a script for the dev agent, one command per line. The agent turns the commands
  // into file requests to the host and reports the outcomes in its answer, so the failing write to
  // /proc/x shows up as text and does not fail the prompt.
  auto result = prompt(id,
                       "read /workspace/a.txt\n"
                       "write /workspace/b.txt hello there\n"
                       "list /workspace\n"
                       "write /proc/x no\n");
  EXPECT_NE(result.text.find(R"(read /workspace/a.txt: {"content":"one\ntwo\n"})"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find(R"({"name":"d","path":"/workspace/d","type":"directory"})"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("write /proc/x: error: "), std::string::npos) << result.text;
  // Reading the file through the client shows that the write reached the VM, whatever the agent
  // reported.
  auto written = run(runtime_, vm_->read_file("/workspace/b.txt"));
  ASSERT_TRUE(written);
  EXPECT_EQ(std::string(written->begin(), written->end()), "hello there");
}

TEST_F(Sessions, DispatchErrorsOnALiveVm) {
  vm();
  const protocol::OwnershipScope scope{vm_->vm_ownership()};
  // Connection and session are those of the live client and only the VM id differs, so the lookup
  // has to fail on the VM.
  auto other = wire_vm_ownership(vm_->connection_id(), vm_->session_id(), "another-vm");
  struct Case {
    std::string request;
    protocol::OwnershipScope scope;
    std::string response;
  };
  // Each request is sent as raw text and its reply compared as a whole. Code -32602 goes with bad
  // parameters and -32603 with an operation that could not be done. The first case shows that
  // fs/read_text_file is handled as fs/read, the name its error carries. An empty response marks
  // the case where only the start of the message is compared.
  const Case cases[] = {
      {R"({"id":1,"method":"fs/read_text_file","params":{}})", scope,
       R"({"error":{"code":-32602,"message":"fs/read requires a string path"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"fs/read","params":{"path":"rel"}})", scope,
       R"({"error":{"code":-32603,"message":"Path must be absolute: rel"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"fs/write","params":{"path":"/etc/korvane/x","content":"y"}})", scope, ""},
      {R"({"id":4,"method":"fs/read","params":{"path":"/x","line":"2"}})", scope,
       R"({"error":{"code":-32602,"message":"fs/read requires line to be a number when provided"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"fs/readDir","params":{"path":"/"}})", other,
       R"({"error":{"code":-32603,"message":"VM is no longer available"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"fs/write","params":{"path":"/w.txt","content":"@@","encoding":"base64"}})", scope,
       R"({"error":{"code":-32602,"message":"fs/write content is not valid base64: invalid base64 text"},"id":6,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    auto got = run(runtime_, dispatch_acp_host_request(c.request, c.scope));
    if (c.response.empty()) EXPECT_TRUE(got.starts_with(R"({"error":{"code":-32603,"message":"Path is read-only)")) << got;
    else EXPECT_EQ(got, c.response) << c.request;
  }
  ASSERT_TRUE(run(runtime_, vm_->write_file("/lines.txt", std::string("a\nb\nc\n"))));
  auto read = [&](json params) {
    json request{{"id", 0}, {"method", "fs/read"}, {"params", std::move(params)}};
    auto text = run(runtime_, dispatch_acp_host_request(request.dump(), scope));
    // An error reply has no "result". Indexing then yields null, which matches none of the strings
    // below, so the check fails without an exception.
    return json::parse(text)["result"]["content"];
  };
  // Lines count from 1. Without a limit the rest of the file comes back with its last newline;
  // with limit 1, below, the line comes without one.
  EXPECT_EQ(read({{"path", "/lines.txt"}, {"line", 2}}), "b\nc\n");
  EXPECT_EQ(read({{"path", "/lines.txt"}, {"line", 2}, {"limit", 1}}), "b");
  EXPECT_EQ(read({{"path", "/lines.txt"}, {"line", 0}, {"limit", 0}}), "");
  EXPECT_EQ(read({{"path", "/lines.txt"}, {"line", 10}}), "");
  // Eight base64 characters without padding hold six bytes, the size of the whole file, so line
  // has no effect in this encoding.
  EXPECT_EQ(read({{"path", "/lines.txt"}, {"line", 3}, {"encoding", "base64"}}), "YQpiCmMK");
}

}  // namespace
}  // namespace korvane::client::testing
