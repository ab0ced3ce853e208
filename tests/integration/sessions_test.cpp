// Agent sessions end to end: the real plug-in in the dev host, the dev
// sidecar's ACP relay and the dev agent behind it. Sessions, their events and
// their broadcasts; records that outlive the VM; the session action errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "actor_db.hpp"
#include "dev_host.hpp"
#include "engine_json.hpp"
#include "util/base64.hpp"

namespace korvane::devhost {
namespace {

using nlohmann::json;

// Holds the outcome of one action as the tests see it. When ok is true, value holds the decoded
// reply and text is empty; when it is false, text holds the error and value stays null. The
// fixture's push sends an action and hands back its id, wait turns the reply for that id into an
// Answer, and the ok and err helpers expect one outcome and unwrap it.
struct Answer {
  bool ok = false;
  json value;
  std::string text;
};

// Each test gets its own data directory, host and actor. The directory outlasts the host, so a
// test may call close_host and open_host in the middle and find the same records again.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // `make test` installs the agent's packages first: missing ones are a failure.
    ASSERT_TRUE(std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
        << "the dev agent's packages are not installed (scripts/setup)";
    // The process id separates parallel test processes and the counter separates tests within one
    // process. A directory left by an earlier process with the same id is removed before use.
    dir_ = std::filesystem::temp_directory_path() / ("korvane-sessions-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    open_host();
  }
  void TearDown() override {
    close_host();
    std::filesystem::remove_all(dir_);
  }
  // Runs from SetUp and again in tests that restart the host. Both times it uses dir_ and the
  // actor name "a1", which is what leads the new actor back to the old database. The ASSERTs here
  // only leave this helper, not the test that called it.
  void open_host() {
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {dir_, 0, 2});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto factory = host_->new_factory("{}", KORVANE_DEV_SIDECAR_PATH);
    ASSERT_TRUE(factory) << factory.error();
    factory_ = *factory;
    actor_ = &host_->run(factory_, "a1");
  }
  // The order matters: the actor must exit and every retained host context must be released before
  // the plug-in is shut down, and only then is the host's final check read. The null test lets
  // TearDown call this when no host was opened.
  void close_host() {
    if (!host_) return;
    actor_->cancel();
    EXPECT_TRUE(actor_->wait_exit());
    EXPECT_TRUE(actor_->wait_for([](const Records& r) { return r.retains == r.releases; }));
    // An append that an aborted pump left behind is still answered by the host.
    for (int i = 0; i < 400 && !host_->check().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    host_->shutdown_plugin();
    EXPECT_EQ(host_->check(), std::vector<std::string>{}) << "seed " << host_->seed();
    host_.reset();
  }

  // Returns without waiting for the reply, so a test can act while a prompt is still running. Pass
  // the id to wait later to collect the answer.
  std::uint64_t push(std::string_view name, const json& args) {
    auto bytes = action_args(args);
    EXPECT_TRUE(bytes) << bytes.error();
    const auto id = next_id_++;
    actor_->push_action(id, name, *bytes);
    return id;
  }
  Answer wait(std::uint64_t id) {
    auto reply = actor_->wait_reply(id, std::chrono::seconds(20));
    // A marker for a timeout after 20 s. Tests that accept either success or an error compare
    // against it to show that some answer came.
    if (!reply) return {false, {}, "! no reply"};
    if (!reply->ok) return {false, {}, reply->text()};
    return {true, payload_json(reply->bytes), {}};
  }
  Answer call(std::string_view name, const json& args) { return wait(push(name, args)); }
  // A failure is recorded but does not stop the test, and the value returned is then null.
  json ok(std::string_view name, const json& args) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << ": " << a.text;
    return a.value;
  }
  // Returns the error text for exact comparison; if the action unexpectedly succeeds, the test is
  // marked failed and the text is empty.
  std::string err(std::string_view name, const json& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args.dump() << ": " << a.value.dump();
    return a.text;
  }
  // The braces around a single string build the one-element array ["echo"], which is the
  // positional argument list, not a bare string.
  std::string create(const std::string& agent_type) {
    auto id = ok("createSession", {agent_type});
    EXPECT_TRUE(id.is_string()) << id.dump();
    return id.is_string() ? id.get<std::string>() : "";
  }
  // The payloads of the broadcasts named `name`, once there are `count` of them.
  std::vector<json> broadcasts(std::string_view name, std::size_t count) {
    std::vector<json> out;
    actor_->wait_for([&](const Records& r) {
      // The predicate may run many times, each time over the whole record list, so matches from
      // the previous run must be dropped or they would be counted twice.
      out.clear();
      for (const auto& b : r.broadcasts)
        if (b.name == name && !b.payload.empty() && b.payload[0] == 0x81)  // a one-element array
          out.push_back(payload_json(b.payload)[0]);
      return out.size() >= count;
    }, std::chrono::seconds(20));
    // On a timeout this holds fewer than count payloads, so callers check the size before
    // indexing.
    return out;
  }
  // Opens the actor's database file directly, next to the plug-in's own use of it. The file name
  // follows the actor name given in open_host, so the two must change together.
  std::unique_ptr<ActorDb> db() {
    auto db = ActorDb::open(dir_ / "a1.sqlite3");
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  // Yields an array with one object per row, keyed by column name, such as [{"n":0}]. The
  // connection lives only for the one query.
  json rows(const std::string& sql) {
    auto r = db()->query(sql, Bytes{0x80});
    EXPECT_TRUE(r) << r.error();
    return r ? payload_json(*r) : json();
  }
  // The recorded events of a session, once there are at least `count`.
  json events(const std::string& id, std::size_t count) {
    json got;
    // A chunk can be recorded shortly after the prompt is answered, so this asks again every 25
    // ms, up to 200 times. It stops at count or more and returns the last reading even if it is
    // short; callers compare the exact size.
    for (int i = 0; i < 200; ++i) {
      got = ok("getSessionEvents", {id});
      if (got.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return got;
  }
  // The sleep event is answered like an action, so it takes its id from the same sequence. Waiting
  // for that reply means the sleep is over when the helper returns.
  void sleep_actor() {
    const auto id = next_id_++;
    actor_->push_event(BRELT_EVENT_SLEEP, id);
    ASSERT_TRUE(actor_->wait_reply(id));
  }

  // Static because GoogleTest builds a new fixture object for each test; an ordinary member would
  // start at 0 every time and give every test the same directory.
  static inline int counter_ = 0;
  std::uint64_t next_id_ = 100;
  std::filesystem::path dir_;
  std::unique_ptr<DevHost> host_;
  BreltActorFactory* factory_ = nullptr;
  HostInstance* actor_ = nullptr;
};

// Feed this broadcast payloads, not recorded events: a recorded user_prompt has no params.update,
// and operator[] on a const json requires the key to exist. Updates of other kinds are skipped and
// the order is kept.
std::vector<std::string> chunks(const std::vector<json>& session_events) {
  std::vector<std::string> out;
  for (const auto& e : session_events)
    if (e["event"]["params"]["update"]["sessionUpdate"] == "agent_message_chunk")
      out.push_back(e["event"]["params"]["update"]["content"]["text"]);
  return out;
}

TEST_F(Sessions, EchoPromptAnswersBroadcastsAndRecords) {
  const auto id = create("echo");
  // json::array() is the empty argument list; plain {} would make a null value instead.
  auto listed = ok("listPersistedSessions", json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sessionId"], id);
  EXPECT_EQ(listed[0]["agentType"], "echo");
  EXPECT_EQ(listed[0]["status"], "running");
  EXPECT_TRUE(listed[0]["createdAt"].is_number_float());
  auto row = rows("SELECT agent_type, capabilities, agent_info, created_at FROM korvane_sessions");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(json::parse(row[0]["agent_info"].get<std::string>())["name"], "korvane-dev-agent");
  // The column holds an integer while the action answers with a float, so both are compared as
  // doubles.
  EXPECT_EQ(double(row[0]["created_at"].get<std::int64_t>()), listed[0]["createdAt"].get<double>());

  auto result = ok("sendPrompt", {id, "one two"});
  EXPECT_EQ(result["text"], "one two") << result.dump();
  EXPECT_EQ(result["response"]["jsonrpc"], "2.0");
  EXPECT_EQ(result["response"]["result"]["stopReason"], "end_turn");
  EXPECT_FALSE(result["response"].contains("error"));

  auto seen = broadcasts("sessionEvent", 2);
  EXPECT_EQ(chunks(seen), (std::vector<std::string>{"one ", "two"}));
  for (const auto& b : seen) {
    EXPECT_EQ(b["sessionId"], id);
    EXPECT_EQ(b["event"]["jsonrpc"], "2.0");
    EXPECT_EQ(b["event"]["method"], "session/update");
  }
  // Every broadcast notification is also a row, after the user's prompt.
  auto recorded = events(id, seen.size() + 1);
  ASSERT_EQ(recorded.size(), seen.size() + 1);
  EXPECT_EQ(recorded[0]["event"], json::parse(R"({"method":"user_prompt","params":{"text":"one two"}})"));
  // Row 0 is the prompt, so row i pairs with broadcast i - 1: for "one two", rows 1 and 2 match
  // the broadcasts "one " and "two".
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i]["seq"], i);
    EXPECT_EQ(recorded[i]["sessionId"], id);
    if (i > 0) {
      EXPECT_EQ(recorded[i]["event"], seen[i - 1]["event"]);
    }
  }
  // Compares the stored text itself, so spacing and key order count too, which the parsed
  // comparison above would let pass.
  EXPECT_EQ(rows("SELECT event FROM korvane_session_events ORDER BY seq")[0]["event"],
            R"({"method":"user_prompt","params":{"text":"one two"}})");

  EXPECT_TRUE(ok("closeSession", {id}).is_null());
  EXPECT_EQ(rows("SELECT count(*) AS n FROM korvane_session_events"), json::parse(R"([{"n":0}])"));
  EXPECT_EQ(rows("SELECT count(*) AS n FROM korvane_sessions"), json::parse(R"([{"n":0}])"));
  EXPECT_EQ(ok("listPersistedSessions", json::array()), json::array());
  // Recently closed: a second close succeeds and deletes nothing more.
  EXPECT_TRUE(ok("closeSession", {id}).is_null());
}

TEST_F(Sessions, PermissionIsAnsweredWhileItsPromptRuns) {
  const auto id = create("permission");
  // Uses push because the prompt cannot finish until the permission is answered; call would block
  // here until its timeout.
  const auto prompt = push("sendPrompt", {id, "edit a file"});
  auto asked = broadcasts("permissionRequest", 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["sessionId"], id);
  const auto& request = asked[0]["request"];
  ASSERT_TRUE(request["permissionId"].is_string()) << request.dump();
  EXPECT_TRUE(request.contains("description"));
  EXPECT_EQ(request["params"]["toolCall"]["title"], "edit a file");

  // Replies are matched exactly, with no case folding or trimming. A refused reply does not use up
  // the question: "always" still succeeds below with the same permission id.
  EXPECT_EQ(err("respondPermission", {id, request["permissionId"], "Once"}),
            R"(invalid permission reply "Once" (expected "once" | "always" | "reject"))");
  EXPECT_EQ(err("respondPermission", {id, request["permissionId"], " once"}),
            R"(invalid permission reply " once" (expected "once" | "always" | "reject"))");
  EXPECT_TRUE(ok("respondPermission", {id, request["permissionId"], "always"}).is_null());
  auto answered = wait(prompt);
  ASSERT_TRUE(answered.ok) << answered.text;
  // The agent's one chunk, which may reach the session just after the
  // answer, shows that the agent got "always".
  auto recorded = events(id, 2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1]["event"]["params"]["update"]["content"]["text"], "permission: allow_always");

  // No question waits under this id: the agent's refusal is reported.
  EXPECT_EQ(err("respondPermission", {id, "no-such-question", "once"}),
            "request/permission failed: no pending permission request: no-such-question (code -32602)");
  EXPECT_EQ(err("respondPermission", {"no-such-session", "p", "once"}), "session not found: no-such-session");
}

TEST_F(Sessions, CloseSessionEndsAHungPrompt) {
  const auto id = create("hang");
  const auto prompt = push("sendPrompt", {id, "wait forever"});
  // The worker is free: other actions are served while the prompt hangs.
  EXPECT_EQ(ok("listPersistedSessions", json::array())[0]["status"], "running");
  // The prompt's own row shows that the prompt has been taken up, so the close below meets a
  // running prompt and not a queued one.
  ASSERT_EQ(events(id, 1).size(), 1u);
  EXPECT_TRUE(ok("closeSession", {id}).is_null());
  auto ended = wait(prompt);
  EXPECT_NE(ended.text, "! no reply");
  // Two endings are accepted: the action fails, or it succeeds with a response that carries an
  // error. Only silence or a normal result fails the test.
  if (ended.ok) {
    EXPECT_TRUE(ended.value["response"].contains("error")) << ended.value.dump();
  }
  EXPECT_EQ(rows("SELECT count(*) AS n FROM korvane_sessions"), json::parse(R"([{"n":0}])"));
}

TEST_F(Sessions, SleepAnswersARunningPrompt) {
  const auto id = create("hang");
  const auto prompt = push("sendPrompt", {id, "wait forever"});
  ASSERT_EQ(events(id, 1).size(), 1u);
  sleep_actor();
  // The sleep has already been answered here, yet the pending prompt must still get its own reply
  // with this exact text.
  EXPECT_EQ(wait(prompt).text, "korvane vm shut down before the reply");
}

TEST_F(Sessions, AgentCrashIsBroadcast) {
  const auto id = create("crash");
  const auto prompt = push("sendPrompt", {id, "go"});
  auto crashed = broadcasts("agentCrashed", 1);
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0]["sessionId"], id);
  EXPECT_EQ(crashed[0]["event"]["sessionId"], id);
  EXPECT_EQ(crashed[0]["event"]["agentType"], "crash");
  EXPECT_EQ(crashed[0]["event"]["exitCode"], 7);
  EXPECT_NE(wait(prompt).text, "! no reply");
  // Exits are broadcast, never recorded: the prompt and its one chunk are all.
  auto recorded = events(id, 2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1]["event"]["params"]["update"]["content"]["text"], "about to crash");
}

TEST_F(Sessions, RecordsOutliveTheVmAndTheHost) {
  const auto id = create("echo");
  ok("sendPrompt", {id, "hi there"});
  auto before = events(id, 3);
  // Three rows: the prompt, then the chunks "hi " and "there".
  ASSERT_EQ(before.size(), 3u);
  sleep_actor();
  auto listed = ok("listPersistedSessions", json::array());
  ASSERT_EQ(listed.size(), 1u);
  // "idle" marks a session that has a row but is no longer live; its events can still be read.
  EXPECT_EQ(listed[0]["status"], "idle");
  EXPECT_EQ(ok("getSessionEvents", {id}), before);

  const std::string path = "/root/.korvane/threads/" + id + ".md";
  EXPECT_EQ(err("sendPrompt", {id, "again"}),
            "resume_session: client `resume_session` not yet available (transcript reconstructed at " + path + ")");
  // The reply is a pair whose second element is the file's content in base64. In the expected
  // transcript each chunk has its own Assistant heading, and "hi " keeps its trailing space.
  auto file = ok("readFile", {path});
  ASSERT_TRUE(file.is_array() && file.size() == 2) << file.dump();
  auto bytes = util::base64_decode(file[1].get<std::string>()).value_or(Bytes{});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "# Session transcript: " + id + "\n\n## User\n\nhi there\n\n## Assistant\n\nhi \n\n## Assistant\n\nthere\n");
  // A second resume rewrites the same file.
  EXPECT_EQ(err("sendPrompt", {id, "again"}),
            "resume_session: client `resume_session` not yet available (transcript reconstructed at " + path + ")");
  // A session that is not live cannot be closed; its rows stay.
  EXPECT_EQ(err("closeSession", {id}), "session not found: " + id);

  // Goes further than the sleep above: the plug-in is shut down and a new host is opened on the
  // same directory, so the rows can only come from disk.
  close_host();
  open_host();
  listed = ok("listPersistedSessions", json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "idle");
  EXPECT_EQ(ok("getSessionEvents", {id}), before);
}

TEST_F(Sessions, TranscriptPathsComeOnlyFromSafeIds) {
  // Any action will do: the insert below needs the korvane_sessions table, which this test does
  // not create itself.
  ok("exists", {"/"});
  ASSERT_TRUE(db()->exec("INSERT INTO korvane_sessions VALUES ('../../etc/x', 'echo', '{}', NULL, 1), "
                         "('..', 'echo', '{}', NULL, 2)"));
  EXPECT_EQ(err("sendPrompt", {"../../etc/x", "hi"}), R"(session id "../../etc/x" cannot name a transcript file)");
  EXPECT_EQ(err("sendPrompt", {"..", "hi"}), R"(session id ".." cannot name a transcript file)");
  EXPECT_EQ(ok("exists", {"/etc/x.md"}), false);
  // A successful resume writes its transcript into this directory. Its absence shows that the ids
  // were refused before anything was created.
  EXPECT_EQ(ok("exists", {"/root/.korvane/threads"}), false);
}

TEST_F(Sessions, FailedRecordClosesTheNewSession) {
  ok("exists", {"/"});
  // The trigger keeps the id it refused (FAIL keeps the statement's earlier changes).
  ASSERT_TRUE(db()->exec("CREATE TABLE refused (id TEXT);"
                         "CREATE TRIGGER refuse BEFORE INSERT ON korvane_sessions BEGIN "
                         "INSERT INTO refused VALUES (NEW.session_id); SELECT RAISE(FAIL, 'sessions refused'); END;"));
  EXPECT_NE(err("createSession", {"echo"}).find("sessions refused"), std::string::npos);
  auto refused = rows("SELECT id FROM refused");
  ASSERT_EQ(refused.size(), 1u);
  const std::string id = refused[0]["id"];
  // Plants a row under the refused id to probe the live state: had the session been left open
  // after the failed insert, it would be listed as "running", not "idle".
  ASSERT_TRUE(db()->exec("DROP TRIGGER refuse; INSERT INTO korvane_sessions VALUES ('" + id + "', 'echo', '{}', NULL, 1)"));
  EXPECT_EQ(ok("listPersistedSessions", json::array())[0]["status"], "idle");
}

TEST_F(Sessions, ConcurrentWritersNeverShareASeq) {
  const auto id = create("echo");
  // The user prompt events (worker) and the captured chunks (pump) interleave.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "w" + std::to_string(i) + " ";
  for (int i = 0; i < 3; ++i) ok("sendPrompt", {id, text});
  // Each prompt leaves 41 rows, one for the prompt and 40 for its words, so three prompts give
  // 123. The numbering runs on across prompts, from 0 to 122.
  auto recorded = events(id, 3 * 41);
  ASSERT_EQ(recorded.size(), 3u * 41u);
  for (std::size_t i = 0; i < recorded.size(); ++i) EXPECT_EQ(recorded[i]["seq"], i);
  EXPECT_EQ(rows("SELECT count(DISTINCT seq) AS n FROM korvane_session_events"), json::parse(R"([{"n":123}])"));
}

// A prompt streamed in far more chunks than the session's notification
// channel holds: when sendPrompt answers, every chunk is broadcast and
// recorded, in order, with nothing left to wait for.
TEST_F(Sessions, LogIsCompleteWhenThePromptAnswers) {
  const auto id = create("echo");
  constexpr int kWords = 3000;
  std::string text;
  std::vector<std::string> words;
  for (int i = 0; i < kWords; ++i) {
    // A chunk keeps the space after its word, as in "one " and "two", so each word but the last is
    // stored with its space.
    words.push_back("w" + std::to_string(i) + (i + 1 < kWords ? " " : ""));
    text += words.back();
  }
  auto answer = ok("sendPrompt", {id, text});
  EXPECT_EQ(answer["text"], text);
  // Asks once instead of using events, whose polling would hide a row that arrives after the
  // answer.
  auto recorded = ok("getSessionEvents", {id});
  ASSERT_EQ(recorded.size(), 1u + kWords);
  std::vector<std::string> got;
  for (std::size_t i = 1; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i]["seq"], i);
    got.push_back(recorded[i]["event"]["params"]["update"]["content"]["text"]);
  }
  EXPECT_EQ(got, words);
  std::vector<json> seen;
  // Reads the records as they stand, without waiting, for the same reason.
  for (const auto& b : actor_->records().broadcasts)
    if (b.name == "sessionEvent") seen.push_back(payload_json(b.payload)[0]);
  EXPECT_EQ(chunks(seen), words);
}

// Every answered sendPrompt, waitProcess and waitShell gives its host
// context copy back: a VM that lives on does not grow with its replies.
TEST_F(Sessions, AnsweredPromptsAndWaitsLeaveNothingBehind) {
  const auto id = create("echo");
  ok("sendPrompt", {id, "warm up"});
  const std::uint32_t pid = ok("spawn", {"true", json::array()}).value("pid", 0u);
  EXPECT_EQ(ok("waitProcess", {pid}), 0);
  // The braces become [{"command":"sh","args":["-c","exit 4"]}], since a list made up of pairs
  // that start with a string turns into an object. Once the shell has exited, waitShell can be
  // repeated and answers 4 each time.
  const std::string shell = ok("openShell", {{{"command", "sh"}, {"args", {"-c", "exit 4"}}}})["shellId"];
  EXPECT_EQ(ok("waitShell", {shell}), 4);
  // Counts the host contexts still held. The signed conversion keeps a later difference from
  // wrapping around when it falls below the baseline.
  auto live = [](const Records& r) { return std::int64_t(r.retains) - std::int64_t(r.releases); };
  // At most the warm-up's own tasks may still hold a copy here.
  const auto before = live(actor_->records());
  // With 300 replies in all, one copy kept per reply of even a single kind would leave the count
  // at least 100 above the baseline.
  for (int i = 0; i < 100; ++i) {
    ok("sendPrompt", {id, "again"});
    EXPECT_EQ(ok("waitProcess", {pid}), 0);
    EXPECT_EQ(ok("waitShell", {shell}), 4);
  }
  // Waits because a copy may be released just after its reply. The count may also end below the
  // baseline, when the warm-up's tasks let go of theirs.
  EXPECT_TRUE(actor_->wait_for([&](const Records& r) { return live(r) <= before; }))
      << live(actor_->records()) - before << " host references more than before";
}

TEST_F(Sessions, AnExitedAgentsSessionIsNotRunning) {
  const auto id = create("crash");
  ASSERT_EQ(ok("listPersistedSessions", json::array())[0]["status"], "running");
  const auto prompt = push("sendPrompt", {id, "go"});
  // Waiting for the crash broadcast first makes sure the exit has been noticed before the status
  // is read again. No sleep is involved: the exit alone turns "running" into "idle".
  ASSERT_EQ(broadcasts("agentCrashed", 1).size(), 1u);
  EXPECT_NE(wait(prompt).text, "! no reply");
  EXPECT_EQ(ok("listPersistedSessions", json::array())[0]["status"], "idle");
}

TEST_F(Sessions, UnknownSessionsAndMalformedArguments) {
  EXPECT_EQ(err("sendPrompt", {"nobody", "hi"}), "session not found: nobody");
  EXPECT_EQ(err("closeSession", {"nobody"}), "session not found: nobody");
  EXPECT_EQ(ok("getSessionEvents", {"nobody"}), json::array());
  // Surplus arguments are ignored by this action, unlike the fixed-size ones below.
  EXPECT_EQ(ok("listPersistedSessions", json::array({1, 2, 3})), json::array());

  // Only the end of the message is compared, so any text before it is left open. EXPECT_PRED2
  // prints both strings on a failure, which a plain boolean check would not.
  auto ends_with = [](const std::string& text, std::string_view tail) { return text.ends_with(tail); };
  EXPECT_PRED2(ends_with, err("createSession", json::array()), "expected tuple action payload with 1 elements, got 0");
  // A bad options record: the shorter form's error is the one reported.
  EXPECT_PRED2(ends_with, err("createSession", {"echo", {{"env", nullptr}}}),
               "expected tuple action payload with 1 elements, got 2");
  EXPECT_PRED2(ends_with, err("sendPrompt", {"s"}), "expected tuple action payload with 2 elements, got 1");
  EXPECT_PRED2(ends_with, err("respondPermission", {"s", "p"}), "expected tuple action payload with 3 elements, got 2");
  EXPECT_PRED2(ends_with, err("closeSession", {5}), "invalid type: integer `5`, expected a string");
  EXPECT_PRED2(ends_with, err("getSessionEvents", json::array()), "expected tuple action payload with 1 elements, got 0");

  // Options: null, an array by position, a map with an unknown key.
  const auto a = create("echo");
  EXPECT_FALSE(ok("createSession", {"echo", nullptr}).get<std::string>().empty());
  EXPECT_FALSE(ok("createSession", {"echo", {"/tmp", {{"A", "1"}}}}).get<std::string>().empty());
  EXPECT_FALSE(ok("createSession", {"echo", {{"extra", 1}, {"skipOsInstructions", true}}}).get<std::string>().empty());
  // The first session plus the three opened with options; the createSession calls refused above
  // left no row.
  EXPECT_EQ(ok("listPersistedSessions", json::array()).size(), 4u);
  EXPECT_TRUE(ok("closeSession", {a}).is_null());
}

}  // namespace
}  // namespace korvane::devhost
