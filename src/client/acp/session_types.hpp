// The records of agent sessions: what the sidecar reports about an agent
// (identity, capabilities, modes, configuration options), what a caller
// passes to open a session, agent exits, and the answers to permission
// questions and prompts. The agent's records are read from buffered JSON
// (member order and repeated keys kept); those that keep unnamed members in
// `extra` write them back after their named ones, in key order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/json_rpc.hpp"
#include "runtime/oneshot.hpp"
#include "json/json_reader.hpp"

namespace korvane::client {

using JsonExtra = std::map<std::string, nlohmann::json>;
template <class T>
using ReadResult = json::Result<T>;

// Outside JSON (agent, sidecar) as a buffered tree, with the nesting limit.
ReadResult<json::Node> read_outside_json(std::string_view text);
// The same as a JSON value; repeated keys keep the later value.
ReadResult<nlohmann::json> parse_outside_json(std::string_view text);

struct AgentInfo {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> version;
  JsonExtra extra;

  std::string serialize() const;
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

struct PromptCapabilities {
  std::optional<bool> audio;
  std::optional<bool> embedded_context;
  std::optional<bool> image;
  JsonExtra extra;

  std::string serialize() const;
  friend bool operator==(const PromptCapabilities&, const PromptCapabilities&) = default;
};

struct AgentCapabilities {
  std::optional<bool> permissions;
  std::optional<bool> plan_mode;
  std::optional<bool> questions;
  std::optional<bool> tool_calls;
  std::optional<bool> text_messages;
  std::optional<bool> images;
  std::optional<bool> file_attachments;
  std::optional<bool> session_lifecycle;
  std::optional<bool> error_events;
  std::optional<bool> reasoning;
  std::optional<bool> status;
  std::optional<bool> streaming_deltas;
  std::optional<bool> mcp_tools;
  std::optional<PromptCapabilities> prompt_capabilities;
  JsonExtra extra;

  // No flag, no prompt capabilities, no extra member.
  bool empty() const;
  std::string serialize() const;
  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};

struct SessionMode {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  JsonExtra extra;
  friend bool operator==(const SessionMode&, const SessionMode&) = default;
};

struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
  friend bool operator==(const SessionModeState&, const SessionModeState&) = default;
};

struct ConfigAllowedValue {
  std::string id;
  std::optional<std::string> label;
  friend bool operator==(const ConfigAllowedValue&, const ConfigAllowedValue&) = default;
};

struct SessionConfigOption {
  std::string id;
  std::optional<std::string> category;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> current_value;
  std::optional<std::vector<ConfigAllowedValue>> allowed_values;
  std::optional<bool> read_only;
  friend bool operator==(const SessionConfigOption&, const SessionConfigOption&) = default;
};

ReadResult<AgentInfo> read_agent_info(const json::Node& node);
ReadResult<AgentCapabilities> read_agent_capabilities(const json::Node& node);
ReadResult<PromptCapabilities> read_prompt_capabilities(const json::Node& node);
ReadResult<SessionMode> read_session_mode(const json::Node& node);
ReadResult<SessionModeState> read_session_mode_state(const json::Node& node);
// An object by field names or an array by position.
ReadResult<SessionConfigOption> read_session_config_option(const json::Node& node);
ReadResult<ConfigAllowedValue> read_config_allowed_value(const json::Node& node);

struct RemoteMcpServer {
  std::string url;
  std::map<std::string, std::string> headers;
  friend bool operator==(const RemoteMcpServer&, const RemoteMcpServer&) = default;
};
struct LocalMcpServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const LocalMcpServer&, const LocalMcpServer&) = default;
};
// Tagged by "type": "remote" or "local".
using McpServerConfig = std::variant<RemoteMcpServer, LocalMcpServer>;
nlohmann::json mcp_server_json(const McpServerConfig& server);

struct AgentExitEvent {
  std::string session_id;
  std::string agent_type;
  std::string process_id;
  std::optional<std::int32_t> exit_code;  // written as null when absent
  std::string restart;
  std::uint32_t restart_count = 0;
  std::uint32_t max_restarts = 0;

  // Compact JSON text, keys in the order above.
  std::string serialize() const;
  friend bool operator==(const AgentExitEvent&, const AgentExitEvent&) = default;
};

enum class PermissionReply { Once, Always, Reject };
std::string_view permission_reply_text(PermissionReply reply);
inline nlohmann::json permission_reply_json(PermissionReply reply) {
  return nlohmann::json(permission_reply_text(reply));
}

struct CreateSessionOptions {
  std::vector<McpServerConfig> mcp_servers;
  std::optional<std::string> cwd;
  std::optional<std::string> additional_instructions;
  std::map<std::string, std::string> env;
  bool skip_os_instructions = false;
  friend bool operator==(const CreateSessionOptions&, const CreateSessionOptions&) = default;
};

struct SessionInfo {
  std::string session_id;
  std::string agent_type;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct PromptResult {
  JsonRpcResponse response;
  std::string text;
};

// The answer slot of one permission question: every copy of the question
// shares it, and the first answer takes the sender.
class PermissionResponder {
 public:
  static std::pair<PermissionResponder, rt::OneshotReceiver<PermissionReply>> create();
  // True when this answer was the one taken.
  bool respond(PermissionReply reply) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<rt::OneshotSender<PermissionReply>> sender;
  };
  explicit PermissionResponder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

struct PermissionRequest {
  std::string permission_id;
  std::optional<std::string> description;
  nlohmann::json params;
  PermissionResponder responder;
};

}  // namespace korvane::client
