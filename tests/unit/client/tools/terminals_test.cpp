// Host-side ACP terminals driven by a real agent: the dev agent's "terminal"
// behaviour sends the terminal requests through the sidecar's relay, so each
// answer below is what an agent in the VM gets.
#include <filesystem>

#include "client/acp/agent_requests.hpp"
#include "client/acp/terminals.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace korvane::client::testing {
namespace {

using nlohmann::json;

// Each test gets its own VM with one session of the "terminal" agent, so terminal and shell
// numbers start again at 1. Several calls of `agent` within a test share that session, and
// terminals made by an earlier call go on counting.
class Terminals : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Checked before the VM is made. `FAIL` leaves `SetUp`, gtest then skips the test body but
    // still runs `TearDown`, which is one reason `vm_` can be empty there.
    if (!std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
      FAIL() << "the dev agent's packages are not installed: run scripts/setup";
    vm_.emplace(create(config()));
    auto id = run(runtime_, vm_->create_session("terminal", {}));
    if (!id) throw std::runtime_error("create_session: " + id.error().message());
    session_ = *id;
  }
  void TearDown() override {
    // The VM is shut down while the base fixture still stands. `vm_` is also empty when a test has
    // already shut its VM down and reset it.
    if (vm_) shutdown(*vm_);
    ClientTest::TearDown();
  }
  // One request a line; the agent's answers, one a line.
  std::string agent(const std::vector<std::pair<std::string, json>>& calls) {
    // `dump` escapes line breaks inside strings, so a script with several lines still makes one
    // request line.
    std::string text;
    for (const auto& [method, params] : calls) text += method + " " + params.dump() + "\n";
    // The limit covers the whole batch, including every wait for an exit in it.
    auto r = run(runtime_, vm_->prompt(session_, std::move(text)), 60s);
    // Throws because gtest's fatal assertions work only in functions returning void; gtest reports
    // the exception as a failure of the test.
    if (!r) throw std::runtime_error("prompt: " + r.error().message());
    return r->text;
  }
  // The added line break pins the end of the line, so a longer answer with the same beginning does
  // not match. The start is not pinned. Tests that cannot know the exit code search for a prefix
  // with `find` instead.
  static bool has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
  }
  // `extra` carries further parameters such as `env` or `outputByteLimit`; its `command` and
  // `args` are overwritten.
  static json sh(const std::string& script, json extra = json::object()) {
    extra["command"] = "sh";
    extra["args"] = {"-c", script};
    return extra;
  }
  // "$last" stands for the id of the terminal created last. It still names that terminal after a
  // release, which lets a test ask for one that is gone.
  static json last() { return {{"terminalId", "$last"}}; }
  std::optional<Korvane> vm_;
  std::string session_;
};

TEST_F(Terminals, RunsACommandAndReportsItsOutputAndExit) {
  // Waiting for the exit before asking for output makes the answer final: it then holds all the
  // text and an `exitStatus`.
  auto text = agent({{"terminal/create", sh("echo out; echo err >&2; exit 3")},
                     {"terminal/wait_for_exit", last()},
                     {"terminal/output", last()},
                     {"terminal/read", last()}});
  EXPECT_TRUE(has(text, R"(terminal/create: {"terminalId":"acp-terminal-1"})")) << text;
  EXPECT_TRUE(has(text, R"(terminal/wait_for_exit: {"exitCode":3,"signal":null})")) << text;
  // The command writes to stdout and stderr, and the order in which the two reach the terminal's
  // buffer is not fixed, so both orders are accepted.
  const bool either = has(text, R"(terminal/output: {"exitStatus":{"exitCode":3,"signal":null},"output":"out\nerr\n","truncated":false})") ||
                      has(text, R"(terminal/output: {"exitStatus":{"exitCode":3,"signal":null},"output":"err\nout\n","truncated":false})");
  EXPECT_TRUE(either) << text;
  EXPECT_NE(text.find("terminal/read: {\"exitStatus\""), std::string::npos) << text;
  // Its shell took the client's next shell number, and has gone with its process.
  EXPECT_EQ(vm_->process_state().shell_counter.load(), 1u);
  EXPECT_EQ(vm_->process_state().shells.size(), 0u);

  // The environment is the agent's, exactly; a later name/value entry wins.
  text = agent({{"terminal/create", sh("env | sort", {{"env", json::parse(R"([{"name":"A","value":"1"},{"name":"A","value":"2"}])")}})},
                {"terminal/wait_for_exit", last()},
                {"terminal/output", last()}});
  // The answer is JSON text, so the line break in the output appears as a backslash and an n,
  // which is what the needle spells.
  EXPECT_NE(text.find("A=2\\n"), std::string::npos) << text;
  // Interactive shells are given these variables, as the shell tests check; a terminal that an
  // agent starts must not see them.
  EXPECT_EQ(text.find("KORVANE_EXEC_TTY"), std::string::npos) << text;
  EXPECT_EQ(text.find("COLUMNS"), std::string::npos) << text;
}

TEST_F(Terminals, OutputLimitTrimsOnACharacterBoundary) {
  auto text = agent({{"terminal/create", {{"command", "printf"}, {"args", {"h\u00e9llo"}}, {"outputByteLimit", 4}}},
                     {"terminal/wait_for_exit", last()},
                     {"terminal/output", last()},
                     {"terminal/create", {{"command", "printf"}, {"args", {"abc"}}, {"outputByteLimit", 0}}},
                     {"terminal/wait_for_exit", last()},
                     {"terminal/output", last()},
                     {"terminal/create", sh("printf '\\377ok'", {{"outputByteLimit", 3.9}})},
                     {"terminal/wait_for_exit", last()},
                     {"terminal/output", last()}});
  EXPECT_TRUE(has(text, R"(terminal/output: {"exitStatus":{"exitCode":0,"signal":null},"output":"llo","truncated":true})")) << text;
  // A limit of 0 keeps no text but still reports that some was dropped; it does not mean "no
  // limit".
  EXPECT_TRUE(has(text, R"(terminal/output: {"exitStatus":{"exitCode":0,"signal":null},"output":"","truncated":true})")) << text;
  // U+FFFD is three bytes: with a limit of 3 only "ok" is left.
  EXPECT_TRUE(has(text, R"(terminal/output: {"exitStatus":{"exitCode":0,"signal":null},"output":"ok","truncated":true})")) << text;
}

TEST_F(Terminals, KillWriteResizeAndRelease) {
  // The first output request comes while `sleep` runs, so its answer has no `exitStatus` key at
  // all; the one after the kill has it.
  auto text = agent({{"terminal/create", {{"command", "sleep"}, {"args", {"30"}}}},
                     {"terminal/output", last()},
                     {"terminal/resize", {{"terminalId", "$last"}, {"cols", 70000}, {"rows", 10}}},
                     {"terminal/resize", {{"terminalId", "$last"}, {"cols", 80}}},
                     {"terminal/kill", last()},
                     {"terminal/wait_for_exit", last()},
                     {"terminal/output", last()},
                     {"terminal/write", {{"terminalId", "$last"}, {"data", "x"}}},
                     {"terminal/release", last()},
                     {"terminal/close", last()},
                     {"terminal/output", last()}});
  EXPECT_TRUE(has(text, R"(terminal/output: {"output":"","truncated":false})")) << text;
  // 70000 columns do not fit in 16 bits, yet the request is answered and not refused. Only a
  // missing or non-numeric size is an error.
  EXPECT_TRUE(has(text, "terminal/resize: null")) << text;
  EXPECT_TRUE(has(text, "terminal/resize: error -32602: terminal/resize requires numeric cols and rows")) << text;
  EXPECT_NE(text.find("terminal/kill: {}"), std::string::npos) << text;  // the SDK's empty answer
  EXPECT_NE(text.find(R"(terminal/wait_for_exit: {"exitCode":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(terminal/output: {"exitStatus":{"exitCode":)"), std::string::npos) << text;
  // After the exit the terminal is still known but its shell is gone, so the error is an internal
  // one (-32603) naming the shell. After the release the terminal itself is unknown, which counts
  // as a bad parameter (-32602).
  EXPECT_TRUE(has(text, "terminal/write: error -32603: shell not found: shell-1")) << text;
  EXPECT_NE(text.find("terminal/release: {}"), std::string::npos) << text;
  EXPECT_TRUE(has(text, "terminal/close: error -32602: ACP terminal not found: acp-terminal-1")) << text;
  EXPECT_TRUE(has(text, "terminal/output: error -32602: ACP terminal not found: acp-terminal-1")) << text;

  // `head` ends after exactly four bytes, which makes the accepted writes countable: "aGk="
  // decodes to "hi", "aGk" lacks its padding and is refused, and "yo" under "BASE64" is taken as
  // plain text because the name is compared with case. Bytes slipping through from the refused
  // write would change the output from "hiyo".
  text = agent({{"terminal/create", sh("head -c 4; echo; exit 0")},
                {"terminal/write", {{"terminalId", "$last"}, {"data", "aGk="}, {"encoding", "base64"}}},
                {"terminal/write", {{"terminalId", "$last"}, {"data", "aGk"}, {"encoding", "base64"}}},
                {"terminal/write", {{"terminalId", "$last"}, {"data", "yo"}, {"encoding", "BASE64"}}},
                {"terminal/waitForExit", last()},
                {"terminal/output", last()}});
  EXPECT_TRUE(has(text, "terminal/write: error -32602: terminal/write data is not valid base64: invalid base64 text")) << text;
  EXPECT_TRUE(has(text, R"(terminal/output: {"exitStatus":{"exitCode":0,"signal":null},"output":"hiyo\n","truncated":false})")) << text;
}

TEST_F(Terminals, BadParametersAnswerTheExactText) {
  // In nlohmann's initializer lists `{"A=1"}` becomes an array with one string, while `{{"A", 1}}`
  // becomes an object, so the two rows reach the two accepted forms of `env`, each with a bad
  // entry.
  auto text = agent({{"terminal/create", json::object()},
                     {"terminal/create", {{"command", "sh"}, {"args", "x"}}},
                     {"terminal/create", {{"command", "sh"}, {"env", {"A=1"}}}},
                     {"terminal/create", {{"command", "sh"}, {"env", {{"A", 1}}}}},
                     {"terminal/create", {{"command", "sh"}, {"env", "A"}}},
                     {"terminal/create", {{"command", "sh"}, {"cwd", 1}}},
                     {"terminal/create", {{"command", "sh"}, {"cols", "80"}}},
                     {"terminal/output", json::object()},
                     {"terminal/wait_for_exit", {{"terminalId", "nope"}}},
                     {"terminal/write", {{"terminalId", "nope"}, {"data", "x"}}}});
  for (const char* line : {
           "terminal/create: error -32602: terminal/create requires a string command",
           "terminal/create: error -32602: terminal/create requires args to be an array of strings when provided",
           "terminal/create: error -32602: terminal/create requires env entries to be { name, value } objects",
           "terminal/create: error -32602: terminal/create requires env values to be strings",
           "terminal/create: error -32602: terminal/create requires env to be an object or name/value array",
           "terminal/create: error -32602: terminal/create requires cwd to be a string when provided",
           "terminal/create: error -32602: terminal/create requires cols to be a number when provided",
           "terminal/output: error -32602: terminal/output requires a string terminalId",
           "terminal/wait_for_exit: error -32602: ACP terminal not found: nope",
           "terminal/write: error -32602: ACP terminal not found: nope",
       })
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // Nothing was started for them.
  EXPECT_EQ(vm_->session_state().acp_terminal_counter.load(), 0u);
}

TEST_F(Terminals, ARefusedStartIsAFailureNotAnExit) {
  // In place before the terminal starts, so that the warning of the failed start is caught.
  korvane::testing::LogCapture log;
  auto text = agent({{"terminal/create", {{"command", "sh"}, {"cwd", "/no/such/dir"}}},
                     {"terminal/wait_for_exit", last()},
                     {"terminal/output", last()}});
  // The wait answers with an error because no process ever ran, while the output request still
  // reports exit code 1, so an agent that only polls the output also sees an end.
  EXPECT_NE(text.find("terminal/wait_for_exit: error -32603: terminal start failed: "), std::string::npos) << text;
  EXPECT_NE(text.find(R"("exitStatus":{"exitCode":1,"signal":null})"), std::string::npos) << text;
  // One warning, the terminal's, written before the exit wait was answered.
  // The VM goes first, so that nothing logs while the logger is put back.
  shutdown(*vm_);
  // Emptying `vm_` also keeps `TearDown` from shutting the same VM down again.
  vm_.reset();
  std::vector<std::string> warnings;
  for (const auto& line : log.lines())
    if (line.find("spawn failed") != std::string::npos) warnings.push_back(line);
  // Fatal, because the lines below index the first warning.
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("acp_open_terminal spawn failed error="), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("shell_id=shell-1"), std::string::npos) << warnings[0];
}

// The answers as the agent's JSON-RPC library reads them: where ACP's schema
// asks for an object, an empty one, never null.
TEST_F(Terminals, AnswersAreObjectsWhereTheProtocolAsksForOne) {
  // These requests skip the agent and go straight to the dispatcher, which is given just the text
  // and this scope; the scope is what ties a request to this VM.
  const protocol::OwnershipScope scope{vm_->vm_ownership()};
  auto answer = [&](const std::string& method, const json& params) {
    json request{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}};
    return run(runtime_, dispatch_acp_host_request(request.dump(), scope), 20s);
  };
  // Spelled in sorted key order, as nlohmann writes objects, so that answers can be compared as
  // whole strings.
  auto result = [](std::string body) { return R"({"id":7,"jsonrpc":"2.0","result":)" + body + "}"; };
  EXPECT_EQ(answer("terminal/create", {{"command", "sleep"}, {"args", {"30"}}}),
            result(R"({"terminalId":"acp-terminal-1"})"));
  const json terminal{{"terminalId", "acp-terminal-1"}};
  EXPECT_EQ(answer("terminal/kill", terminal), result("{}"));
  EXPECT_TRUE(answer("terminal/wait_for_exit", terminal).starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"exitCode":)"));
  EXPECT_EQ(answer("terminal/release", terminal), result("{}"));
  EXPECT_EQ(answer("fs/write_text_file", {{"path", "/workspace/w.txt"}, {"content", "hi"}}), result("{}"));
  // Writes the same two bytes as the request before, "aGk=" being "hi" in base64. Were the text
  // stored undecoded, the read below would return "aGk=".
  EXPECT_EQ(answer("fs/write", {{"path", "/workspace/w.txt"}, {"content", "aGk="}, {"encoding", "base64"}}),
            result("{}"));
  EXPECT_EQ(answer("fs/read_text_file", {{"path", "/workspace/w.txt"}}), result(R"({"content":"hi"})"));
}

TEST_F(Terminals, ShutdownClosesTerminalShellsOnly) {
  auto text = agent({{"terminal/create", {{"command", "sleep"}, {"args", {"30"}}}}});
  ASSERT_TRUE(has(text, R"(terminal/create: {"terminalId":"acp-terminal-1"})")) << text;
  // The client is a parameter and not a capture: a coroutine copies its parameters into its frame,
  // while captures would live only as long as the temporary lambda.
  const std::string shell = run(runtime_, [](Korvane vm) -> boost::asio::awaitable<std::string> {
    OpenShellOptions options;
    options.command = "sleep";
    options.args = {"30"};
    co_return vm.open_shell(std::move(options));
  }(*vm_));
  EXPECT_EQ(shell, "shell-2");
  // Taken just before the shutdown, so the check below counts only the kills it causes: one for
  // the terminal's shell and none for shell-2, which the client opened itself.
  const int kills_before = logged("KillProcess");
  shutdown(*vm_);
  EXPECT_EQ(logged("KillProcess"), kills_before + 1);
  EXPECT_FALSE(vm_->session_state().acp_terminals.find("acp-terminal-1"));
  vm_.reset();
}

TEST(TerminalOutput, AppendTrimsFromTheFront) {
  AcpTerminalOutput out;
  out.output_byte_limit = 4;
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Goes over the limit in a single append, so the trimming must also work on a chunk larger than
  // the whole buffer.
  append_acp_terminal_output(out, bytes("h\xc3\xa9llo"));
  EXPECT_EQ(out.output, "llo");
  EXPECT_TRUE(out.truncated);
  // Each chunk is decoded by itself. The two halves of one character, arriving separately, become
  // two U+FFFD of three bytes each and are not joined again.
  AcpTerminalOutput split;
  append_acp_terminal_output(split, bytes("a\xc3"));
  append_acp_terminal_output(split, bytes("\xa9"));
  EXPECT_EQ(split.output, "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_FALSE(split.truncated);
  AcpTerminalOutput none;
  none.output_byte_limit = 0;
  // An empty chunk drops nothing, so `truncated` stays false even with a limit of 0; the first
  // real byte sets it.
  append_acp_terminal_output(none, bytes(""));
  EXPECT_FALSE(none.truncated);
  append_acp_terminal_output(none, bytes("x"));
  EXPECT_EQ(none.output, "");
  EXPECT_TRUE(none.truncated);
}

}  // namespace
}  // namespace korvane::client::testing
