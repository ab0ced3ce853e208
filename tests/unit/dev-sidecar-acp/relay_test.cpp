// The ACP relay of the dev sidecar, driven as the host drives it, against
// the real dev agent: sessions, their updates as events, the agent's own
// requests as sidecar requests, and agents that misbehave.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sidecar_peer.hpp"

namespace korvane::devsidecar::testing {
namespace {

using Json = nlohmann::json;

AcpCreateSessionRequest create(std::string agent_type) {
  AcpCreateSessionRequest r;
  r.agent_type = std::move(agent_type);
  r.cwd = "/workspace";
  r.client_capabilities = R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true})";
  r.mcp_servers = "[]";
  return r;
}

AcpSessionRequest prompt(const std::string& session, const std::string& text) {
  Json params = {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", text}}}}};
  return {session, "session/prompt", params.dump()};
}

Json rpc(const AcpResponse& response) {
  auto* r = std::get_if<AcpSessionRpcResponse>(&response);
  if (!r) {
    ADD_FAILURE() << "not an RPC answer: " << debug_string(response);
    return Json();
  }
  return Json::parse(r->response);
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
      FAIL() << "the dev agent's packages are not installed: run scripts/setup";
  }
  // A session of `agent_type`; its id.
  std::string open(const std::string& agent_type) {
    vm_ = peer_.open_vm();
    auto created = peer_.acp(vm_, create(agent_type));
    auto* c = std::get_if<AcpSessionCreatedResponse>(&created);
    EXPECT_TRUE(c) << debug_string(created);
    return c ? c->session_id : "";
  }
  bool exited(const std::string& session) {
    for (const auto& e : peer_.events)
      if (auto* x = std::get_if<AcpAgentExitedEvent>(&e); x && x->session_id == session) return true;
    return false;
  }
  std::string stderr_text() const {
    std::string text;
    for (const auto& e : peer_.events)
      if (auto* s = std::get_if<AcpAgentStderrEvent>(&e)) text.append(s->chunk.begin(), s->chunk.end());
    return text;
  }

  // A small frame limit, so that a line past it is quick to write.
  SidecarPeer peer_{{"KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES=65536"}};
  protocol::OwnershipScope vm_;
};

TEST_F(Relay, EchoSessionStreamsChunksAsEventsThenAnswersAndCloses) {
  std::string id = open("echo");
  ASSERT_FALSE(id.empty());
  auto answer = rpc(peer_.acp(vm_, prompt(id, "one two three four")));
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn");
  // Every update came before the answer, one chunk a word.
  EXPECT_EQ(peer_.message_text(), "one two three four");
  int chunks = 0;
  for (const auto& e : peer_.events) chunks += std::holds_alternative<AcpSessionNotification>(e);
  EXPECT_EQ(chunks, 4);
  // Standard error is a stream of its own: it may trail the answer.
  EXPECT_TRUE(peer_.wait_for([&] { return stderr_text().find("dev agent: prompt 1") != std::string::npos; }));

  auto state = peer_.acp(vm_, AcpGetSessionStateRequest{id});
  auto& s = std::get<AcpSessionStateResponse>(state);
  EXPECT_EQ(s.agent_type, "echo");
  EXPECT_FALSE(s.closed);
  EXPECT_TRUE(s.pid.has_value());
  EXPECT_EQ(Json::parse(*s.agent_info)["name"], "korvane-dev-agent");

  EXPECT_TRUE(std::holds_alternative<AcpSessionClosedResponse>(peer_.acp(vm_, AcpCloseSessionRequest{id})));
  auto after = peer_.acp(vm_, prompt(id, "again"));
  EXPECT_EQ(std::get<AcpErrorResponse>(after).code, "session_closed");
  // A closed session is not an unexpected exit.
  peer_.wait_for([] { return false; }, 300ms);
  EXPECT_FALSE(exited(id));
}

// The agent's permission question reaches the host as an ext request whose
// JSON-RPC answer goes back to the agent, under the agent's own id.
TEST_F(Relay, PermissionQuestionRoundTripsThroughTheHost) {
  for (std::string option : {"allow_once", "allow_always", "reject_once"}) {
    SCOPED_TRACE(option);
    peer_.events.clear();
    peer_.requests.clear();
    peer_.on_request = [&](const AcpCallback& callback) -> std::optional<AcpCallbackResponse> {
      auto request = Json::parse(std::get<AcpHostRequestCallback>(callback).request);
      EXPECT_EQ(request["method"], "session/request_permission");
      std::vector<std::string> ids;
      for (const auto& o : request["params"]["options"]) ids.push_back(o["optionId"]);
      EXPECT_EQ(ids, (std::vector<std::string>{"allow_once", "allow_always", "reject_once"}));
      Json answer = {{"jsonrpc", "2.0"},
                     {"id", request["id"]},
                     {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}}}};
      return AcpHostRequestReply{answer.dump()};
    };
    std::string id = open("permission");
    auto answer = rpc(peer_.acp(vm_, prompt(id, "edit the file")));
    EXPECT_EQ(answer["result"]["stopReason"], "end_turn");
    EXPECT_EQ(peer_.message_text(), "permission: " + option);
    ASSERT_EQ(peer_.requests.size(), 1u);
    EXPECT_EQ(std::get<AcpHostRequestCallback>(peer_.requests[0]).session_id, id);
  }
}

// With the switch, the question goes as a permission callback whose reply
// word the relay turns into the agent's option.
TEST(RelayPermissionCallback, ReplyWordsPickTheAgentsOptions) {
  if (!std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
    FAIL() << "the dev agent's packages are not installed: run scripts/setup";
  SidecarPeer peer{{"KORVANE_DEV_SIDECAR_ACP_PERMISSION=callback"}};
  auto vm = peer.open_vm();
  for (auto [word, option] : {std::pair{"once", "allow_once"}, {"always", "allow_always"}, {"reject", "reject_once"},
                              {"bogus", "reject_once"}}) {
    SCOPED_TRACE(word);
    peer.events.clear();
    peer.requests.clear();
    peer.on_request = [&](const AcpCallback& callback) -> std::optional<AcpCallbackResponse> {
      const auto& question = std::get<AcpPermissionCallback>(callback);
      EXPECT_EQ(Json::parse(question.params)["options"].size(), 3u);
      return AcpPermissionReply{question.permission_id, word};
    };
    auto created = std::get<AcpSessionCreatedResponse>(peer.acp(vm, create("permission")));
    rpc(peer.acp(vm, prompt(created.session_id, "x")));
    EXPECT_EQ(peer.message_text(), std::string("permission: ") + option);
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(std::get<AcpPermissionCallback>(peer.requests[0]).session_id, created.session_id);
  }
}

// A host answer that is no usable JSON-RPC response still answers the agent
// (with an error), so its turn ends instead of waiting forever.
TEST_F(Relay, UnusableHostAnswersReachTheAgentAsErrors) {
  std::vector<std::optional<std::string>> answers{std::nullopt, "not json", "[1,2]"};
  for (const auto& text : answers) {
    SCOPED_TRACE(text.value_or("(absent)"));
    peer_.on_request = [&](const AcpCallback&) -> std::optional<AcpCallbackResponse> {
      return AcpHostRequestReply{text};
    };
    std::string id = open("permission");
    auto answer = rpc(peer_.acp(vm_, prompt(id, "x")));
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_NE(answer.dump().find("the host gave no answer"), std::string::npos) << answer.dump();
  }
}

TEST_F(Relay, FileRequestsAreServedByTheHost) {
  std::map<std::string, std::string> files{{"/workspace/a.txt", "alpha"}};
  peer_.on_request = [&](const AcpCallback& callback) -> std::optional<AcpCallbackResponse> {
    auto request = Json::parse(std::get<AcpHostRequestCallback>(callback).request);
    const auto& p = request["params"];
    Json result;
    if (request["method"] == "fs/read_text_file") result = {{"content", files[p["path"]]}};
    else if (request["method"] == "fs/write_text_file") files[p["path"]] = p["content"];
    else if (request["method"] == "fs/readDir") result = {{"entries", Json::array({{{"name", "a.txt"}}})}};
    return AcpHostRequestReply{Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump()};
  };
  std::string id = open("files");
  rpc(peer_.acp(vm_, prompt(id, "read /workspace/a.txt\nwrite /workspace/b.txt beta gamma\nlist /workspace")));
  EXPECT_EQ(files["/workspace/b.txt"], "beta gamma");
  EXPECT_EQ(peer_.message_text(),
            "read /workspace/a.txt: {\"content\":\"alpha\"}\n"
            "write /workspace/b.txt: {}\n"
            "list /workspace: {\"entries\":[{\"name\":\"a.txt\"}]}\n");
}

TEST_F(Relay, AgentErrorsAreAnswersAndUnknownSessionsAreErrors) {
  std::string id = open("error");
  auto answer = rpc(peer_.acp(vm_, prompt(id, "boom")));
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(answer["error"]["message"], "dev agent failed the prompt");
  EXPECT_TRUE(std::holds_alternative<AcpSessionStateResponse>(peer_.acp(vm_, AcpGetSessionStateRequest{id})));

  for (const AcpRequest& r : {AcpRequest{prompt("nope", "x")}, AcpRequest{AcpGetSessionStateRequest{"nope"}},
                              AcpRequest{AcpCloseSessionRequest{"nope"}}}) {
    auto e = peer_.acp(vm_, r);
    EXPECT_EQ(std::get<AcpErrorResponse>(e).code, "session_not_found") << debug_string(r);
  }
  auto bad = peer_.acp(vm_, AcpSessionRequest{id, "session/prompt", "{not json"});
  EXPECT_EQ(std::get<AcpErrorResponse>(bad).code, "invalid_params");
  auto unsupported = peer_.acp(vm_, AcpListAgentsRequest{});
  EXPECT_EQ(std::get<AcpErrorResponse>(unsupported).code, "unsupported");
}

TEST_F(Relay, ModesAndConfigOptionsFollowTheAgent) {
  std::string id = open("modes");
  auto s = std::get<AcpSessionStateResponse>(peer_.acp(vm_, AcpGetSessionStateRequest{id}));
  EXPECT_EQ(Json::parse(*s.modes)["currentModeId"], "ask");
  ASSERT_EQ(s.config_options.size(), 2u);

  rpc(peer_.acp(vm_, AcpSessionRequest{id, "session/set_mode", Json{{"sessionId", id}, {"modeId", "code"}}.dump()}));
  auto set = rpc(peer_.acp(vm_, AcpSessionRequest{id, "session/set_config_option",
                                                   Json{{"sessionId", id}, {"configId", "model"}, {"value", "deep"}}.dump()}));
  EXPECT_EQ(set["result"]["configOptions"][0]["currentValue"], "deep");
  auto refused = rpc(peer_.acp(vm_, AcpSessionRequest{id, "session/set_mode", Json{{"sessionId", id}, {"modeId", "zzz"}}.dump()}));
  EXPECT_TRUE(refused.contains("error"));

  s = std::get<AcpSessionStateResponse>(peer_.acp(vm_, AcpGetSessionStateRequest{id}));
  EXPECT_EQ(Json::parse(*s.modes)["currentModeId"], "code");
  EXPECT_EQ(Json::parse(s.config_options[0])["currentValue"], "deep");
  // The mode change was also streamed.
  EXPECT_TRUE(peer_.wait_for([&] { return peer_.events.size() > 0; }));
}

TEST_F(Relay, MalformedStateDocumentsAreHandedOnVerbatim) {
  vm_ = peer_.open_vm();
  auto created = std::get<AcpSessionCreatedResponse>(peer_.acp(vm_, create("malformed")));
  ASSERT_TRUE(created.modes);
  EXPECT_FALSE(Json::accept(*created.modes));
  ASSERT_EQ(created.config_options.size(), 1u);
  EXPECT_FALSE(Json::accept(created.config_options[0]));
}

TEST_F(Relay, CrashMidPromptAnswersThePromptAndReportsTheExit) {
  std::string id = open("crash");
  auto answer = peer_.acp(vm_, prompt(id, "x"));
  auto& e = std::get<AcpErrorResponse>(answer);
  EXPECT_EQ(e.code, "agent_exited");
  EXPECT_EQ(e.message, "agent exited with code 7 before answering session/prompt: dev agent: crashing mid-prompt");
  ASSERT_TRUE(peer_.wait_for([&] { return exited(id); }));
  for (const auto& ev : peer_.events)
    if (auto* x = std::get_if<AcpAgentExitedEvent>(&ev)) {
      EXPECT_EQ(x->agent_type, "crash");
      EXPECT_EQ(x->exit_code, 7);
    }
  EXPECT_EQ(peer_.message_text(), "about to crash");  // what it said before it died came first
  auto s = std::get<AcpSessionStateResponse>(peer_.acp(vm_, AcpGetSessionStateRequest{id}));
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.exit_code, 7);
}

TEST_F(Relay, HangingPromptIsAnsweredWhenTheSessionCloses) {
  std::string id = open("hang");
  peer_.send(protocol::RequestFrame{protocol::wire::protocol_schema(), 9000, vm_, *to_envelope(AcpRequest{prompt(id, "x")})});
  peer_.wait_for([] { return false; }, 200ms);
  EXPECT_TRUE(std::holds_alternative<AcpSessionClosedResponse>(peer_.acp(vm_, AcpCloseSessionRequest{id})));
  ASSERT_TRUE(peer_.wait_for([&] { return peer_.stray.contains(9000); }));
  auto& envelope = std::get<protocol::ExtEnvelope>(peer_.stray[9000]);
  EXPECT_EQ(std::get<AcpErrorResponse>(*deserialize<AcpResponse>(envelope.payload)).code, "session_closed");
  // Closing again is no error.
  EXPECT_TRUE(std::holds_alternative<AcpSessionClosedResponse>(peer_.acp(vm_, AcpCloseSessionRequest{id})));
}

TEST_F(Relay, CancelEndsAHangingTurn) {
  std::string id = open("hang");
  peer_.send(protocol::RequestFrame{protocol::wire::protocol_schema(), 9000, vm_, *to_envelope(AcpRequest{prompt(id, "x")})});
  auto cancelled = rpc(peer_.acp(vm_, AcpSessionRequest{id, "session/cancel", Json{{"sessionId", id}}.dump()}));
  EXPECT_TRUE(cancelled.contains("result"));
  ASSERT_TRUE(peer_.wait_for([&] { return peer_.stray.contains(9000); }));
  auto response = *deserialize<AcpResponse>(std::get<protocol::ExtEnvelope>(peer_.stray[9000]).payload);
  EXPECT_EQ(rpc(response)["result"]["stopReason"], "cancelled");
}

// Output that breaks the protocol ends that agent with a clear error; the
// sidecar lives on and serves the next session.
TEST_F(Relay, MalformedAgentOutputEndsTheAgentNotTheSidecar) {
  struct Case {
    std::string prompt, error;
  };
  for (const Case& c : {Case{"garbage", "agent sent malformed output: not a JSON text"},
                        Case{"deep", "agent sent malformed output: JSON nested deeper than 128 levels"},
                        Case{"huge 70000", "agent sent malformed output: a line longer than 65536 bytes"}}) {
    SCOPED_TRACE(c.prompt);
    std::string id = open("garbage");
    auto answer = peer_.acp(vm_, prompt(id, c.prompt));
    auto* e = std::get_if<AcpErrorResponse>(&answer);
    ASSERT_TRUE(e) << debug_string(answer);
    EXPECT_EQ(e->code, "agent_protocol_error");
    EXPECT_EQ(e->message, c.error + " before answering session/prompt");
    EXPECT_TRUE(peer_.wait_for([&] { return exited(id); }));
    EXPECT_NE(stderr_text().find("dev sidecar: ending the agent: " + c.error), std::string::npos);
  }
  std::string id = open("echo");
  rpc(peer_.acp(vm_, prompt(id, "still here")));
}

// A line within the line limit whose event would pass the frame limit is
// dropped with a note; the turn goes on.
TEST_F(Relay, AnUpdateTooLargeForAFrameIsDroppedWithANote) {
  std::string id = open("garbage");
  auto answer = rpc(peer_.acp(vm_, prompt(id, "huge 65300")));
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn");
  EXPECT_EQ(peer_.message_text(), "after garbage");
  EXPECT_NE(stderr_text().find("dev sidecar: dropped an agent message larger than the frame limit"),
            std::string::npos);
}

// Requests of methods the host does not serve are the host's to refuse; the
// relay passes them on like any other.
TEST_F(Relay, UnknownAgentRequestsArePassedToTheHost) {
  peer_.on_request = [](const AcpCallback& callback) -> std::optional<AcpCallbackResponse> {
    auto request = Json::parse(std::get<AcpHostRequestCallback>(callback).request);
    Json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]},
                   {"error", {{"code", -32601}, {"message", "Method not found: " + request["method"].get<std::string>()}}}};
    return AcpHostRequestReply{answer.dump()};
  };
  std::string id = open("garbage");
  rpc(peer_.acp(vm_, prompt(id, "unknown")));
  EXPECT_EQ(peer_.message_text(), "unknown: error -32601: Method not found: dev/unknown_method");
}

TEST_F(Relay, AnAgentThatCannotStartFailsTheCreation) {
  vm_ = peer_.open_vm();
  auto e = std::get<AcpErrorResponse>(peer_.acp(vm_, create("no-such-type")));
  EXPECT_EQ(e.code, "agent_exited");
  EXPECT_EQ(e.message,
            "agent exited with code 2 before answering initialize: dev agent: unknown agent type: no-such-type");
}

// A stand-in agent that never answers: past the start limit the creation
// fails and the agent is ended. It holds the writing end of a FIFO, so its
// death shows as the FIFO's hang-up.
TEST(RelayStartLimit, AnAgentThatNeverAnswersFailsTheCreationAndIsEnded) {
  char dir_template[] = "/tmp/korvane-silent-agent-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir_template));
  const std::filesystem::path dir = dir_template;
  const auto fifo = dir / "alive";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream script(dir / "silent.sh");
    script << "exec 3>\"${0%/*}/alive\"\necho up >&3\nexec sleep 100000\n";
  }
  // The sandbox's user, not this one, runs the agent.
  ::chmod(dir.c_str(), 0755);
  ::chmod(fifo.c_str(), 0666);
  ::chmod((dir / "silent.sh").c_str(), 0644);
  int alive = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(alive, 0);
  {
    SidecarPeer peer{{"KORVANE_DEV_NODE=/bin/sh", "KORVANE_DEV_AGENT=" + (dir / "silent.sh").string(),
                      "KORVANE_DEV_SIDECAR_ACP_START_TIMEOUT_MS=300"}};
    auto vm = peer.open_vm();
    auto answer = peer.acp(vm, create("echo"));
    auto* e = std::get_if<AcpErrorResponse>(&answer);
    ASSERT_TRUE(e) << debug_string(answer);
    EXPECT_EQ(e->code, "agent_start_timeout");
    EXPECT_EQ(e->message, "agent did not answer initialize within 300 ms");

    // Ended while the sidecar still runs: the FIFO hangs up. A stand-in
    // killed before it opened the FIFO shows nothing at all.
    pollfd p{alive, POLLIN, 0};
    bool opened = false, hung_up = false;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!hung_up && std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 100) > 0) {
        char sink[16];
        opened |= ::read(alive, sink, sizeof sink) > 0;
        hung_up = (p.revents & POLLHUP) != 0;
      }
    }
    EXPECT_TRUE(hung_up || !opened) << "the agent still runs";
    // The sidecar goes on serving.
    EXPECT_TRUE(std::holds_alternative<AcpErrorResponse>(peer.acp(vm, AcpGetSessionStateRequest{"nope"})));
  }
  ::close(alive);
  std::filesystem::remove_all(dir);
}

// The agent runs in its VM's sandbox, the agent's folder bound into it.
TEST(RelaySandbox, AgentsRunInTheVmSandbox) {
  if (!std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
    FAIL() << "the dev agent's packages are not installed: run scripts/setup";
  char tmpl[] = "/tmp/korvane-acp-vms-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::string base = tmpl;
  {
    SidecarPeer peer{{"KORVANE_DEV_SIDECAR_VM_DIR=" + base}};
    auto vm = peer.open_vm();
    auto created = std::get<AcpSessionCreatedResponse>(peer.acp(vm, create("echo")));
    // A pid of the sandbox's own pid namespace, where its init is 1.
    ASSERT_TRUE(created.pid);
    EXPECT_LT(*created.pid, 100u);
    const auto& vm_id = std::get<protocol::VmOwnership>(vm).vm_id;
    // The agent's folder is bound without a mount point in the VM's root.
    EXPECT_TRUE(std::filesystem::is_directory(base + "/" + vm_id + "/workspace"));
    EXPECT_FALSE(std::filesystem::exists(base + "/" + vm_id + "/tmp/korvane-dev-agent"));
    auto answer = rpc(peer.acp(vm, prompt(created.session_id, "inside")));
    EXPECT_EQ(answer["result"]["stopReason"], "end_turn");
  }
  std::filesystem::remove_all(base);
}

// Where the VM's sandbox cannot start, its agents run beside the sidecar,
// and sessions work the same.
TEST(RelaySandbox, AVmWithoutASandboxStillGetsSessions) {
  if (!std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
    FAIL() << "the dev agent's packages are not installed: run scripts/setup";
  SidecarPeer peer{{"KORVANE_DEV_SIDECAR_BWRAP=/nonexistent/bwrap"}};
  auto vm = peer.open_vm();
  auto created = std::get<AcpSessionCreatedResponse>(peer.acp(vm, create("echo")));
  EXPECT_GT(*created.pid, 100u);  // a pid of this machine
  auto answer = rpc(peer.acp(vm, prompt(created.session_id, "beside")));
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn");
  EXPECT_EQ(peer.message_text(), "beside");
}

// Disposing a VM ends its agents as closed sessions: no exit event, no session.
TEST_F(Relay, DisposingTheVmEndsItsAgentsQuietly) {
  std::string id = open("hang");
  auto disposed = peer_.ask(vm_, protocol::DisposeVmRequest{protocol::DisposeReason::Requested});
  EXPECT_TRUE(std::holds_alternative<protocol::VmDisposedResponse>(disposed));
  peer_.wait_for([] { return false; }, 300ms);
  EXPECT_FALSE(exited(id));
}

}  // namespace
}  // namespace korvane::devsidecar::testing
