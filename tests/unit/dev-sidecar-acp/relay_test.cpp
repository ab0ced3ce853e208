// The ACP relay of the dev sidecar, driven as the host drives it, against
// the real dev agent: sessions, their updates as events, the agent's own
// requests as sidecar requests, and agents that misbehave.
#include <filesystem>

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
      GTEST_SKIP() << "the dev agent's packages are not installed (scripts/setup)";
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

  SidecarPeer peer_;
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
  EXPECT_NE(stderr_text().find("dev agent: prompt 1"), std::string::npos);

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

}  // namespace
}  // namespace korvane::devsidecar::testing
