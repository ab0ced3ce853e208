// The development sidecar's ACP relay: one agent process per session, and the
// translation between the ACP extension messages of the sidecar protocol and
// the agent's JSON-RPC on its standard streams. All relay state lives on one
// thread that polls the agents' pipes; the protocol server hands it work and
// the relay sends its answers, events and requests to the host itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "acp-protocol/acp_messages.hpp"
#include "acp/agent_process.hpp"
#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

class AcpRelay {
 public:
  // Queues one frame for the host; false when it is past the frame limit.
  using Send = std::function<bool(const protocol::ProtocolFrame&)>;
  // Writes what is queued (once per wake of the relay: one write for a burst).
  using Flush = std::function<void()>;

  // Starts an agent for a VM: `started` gets its pipes or why it cannot
  // start, `exited` the exit code of an agent without a pidfd. Both may be
  // called on any thread, at most once each.
  using Started = std::function<void(std::expected<AgentChild, std::string>)>;
  using Exited = std::function<void(std::int32_t)>;
  using Spawner = std::function<void(const std::string& vm_id, AgentLaunch launch, Started started, Exited exited)>;

  // `max_line`: the longest line an agent may write (a longer one ends it).
  // Without a spawner, agents are child processes of this sidecar.
  // `start_limit`: how long a new agent may take to answer initialize and
  // session/new; past it the creation fails and the agent is ended.
  AcpRelay(Send send, Flush flush, std::size_t max_line, Spawner spawner = {},
           std::chrono::milliseconds start_limit = std::chrono::seconds(30));
  ~AcpRelay();  // ends every agent, then the thread
  AcpRelay(const AcpRelay&) = delete;
  AcpRelay& operator=(const AcpRelay&) = delete;

  // One ACP request of the host: a request frame whose payload is `envelope`
  // in the ACP namespace, under a VM the server knows. Answered later.
  void request(const protocol::RequestFrame& frame, const protocol::ExtEnvelope& envelope);
  // Takes the host's answer when it is to one of the relay's own requests.
  bool take_answer(const protocol::SidecarResponseFrame& frame);
  // Ends the agents of a disposed VM and forgets its sessions.
  void dispose_vm(const std::string& vm_id);

 private:
  struct Agent;
  struct Origin {
    std::int64_t request_id;
    protocol::OwnershipScope ownership;
  };
  using Json = nlohmann::json;

  void post(std::function<void()> task);
  void run();

  void serve(const Origin& origin, korvane::acp::AcpRequest request);
  void create(const Origin& origin, korvane::acp::AcpCreateSessionRequest request);
  void call(const Origin& origin, korvane::acp::AcpSessionRequest request);
  void state(const Origin& origin, const korvane::acp::AcpGetSessionStateRequest& request);
  void close(const Origin& origin, const korvane::acp::AcpCloseSessionRequest& request);
  void host_answered(std::int64_t id, const protocol::SidecarResponsePayload& payload);

  void read_stdout(Agent& agent);
  void read_stderr(Agent& agent);
  void on_line(Agent& agent, const std::string& line);
  void on_answer(Agent& agent, std::int64_t id, const Json& message, const std::string& line);
  void started(const std::string& process_id, std::expected<AgentChild, std::string> child);
  void exited(const std::string& process_id, std::int32_t code);
  void finish(Agent& agent, std::optional<std::int32_t> code, int signal);
  void fail(Agent& agent, std::string why);
  void end(Agent& agent);
  // Fails the creations that are past their limit; the wait until the next one.
  int time_out_starts();

  std::int64_t send_agent(Agent& agent, const std::string& method, const Json* params, bool notification = false);
  void write_agent(Agent& agent, const Json& message);
  void flush_agent(Agent& agent);
  void reply(const Origin& origin, const korvane::acp::AcpResponse& response);
  void error(const Origin& origin, std::string code, std::string message);
  void event(const Agent& agent, const korvane::acp::AcpEvent& event);
  void note(const Agent& agent, const std::string& text);  // a line on the agent's stderr stream
  Agent* find_session(const std::string& session_id);
  korvane::acp::AcpSessionStateResponse state_of(const Agent& agent) const;

  Send send_;
  Flush flush_;
  std::size_t max_line_;
  Spawner spawner_;
  std::chrono::milliseconds start_limit_;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  int wake_[2] = {-1, -1};
  bool stopping_ = false;  // relay thread only

  // Relay thread only.
  std::map<std::string, std::shared_ptr<Agent>> agents_;  // by process id
  std::map<std::string, std::string> sessions_;           // session id -> process id
  struct HostCall {
    std::string process_id;
    Json agent_id;
    std::optional<Json> permission;  // the question's params, when asked as a permission callback
  };
  // KORVANE_DEV_SIDECAR_ACP_PERMISSION=callback: the agent's permission
  // questions go to the host as permission callbacks (a reply word) rather
  // than as host requests (a JSON-RPC answer).
  bool permission_callbacks_ = false;
  std::map<std::int64_t, HostCall> host_calls_;  // by sidecar request id
  std::int64_t next_host_call_ = kFirstHostCall;
  std::uint64_t next_process_ = 1;

  // Sidecar request ids of the relay count down from here, clear of the
  // server's own and the bridge's.
  static constexpr std::int64_t kFirstHostCall = -(std::int64_t{1} << 41);

  std::thread thread_;
};

}  // namespace korvane::devsidecar
