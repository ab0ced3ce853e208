// The session actions: agent sessions of the actor's VM driven by the
// engine's clients, their records in the actor's database, and the three
// pumps per session that turn its notifications, agent exits and
// permission questions into "sessionEvent", "agentCrashed" and
// "permissionRequest" broadcasts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin/actions/action_call.hpp"
#include "actor-plugin/actions/args.hpp"
#include "actor-plugin/actions/vars.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "client/acp/session_types.hpp"
#include "actor-plugin/actions/client_records.hpp"
#include "client/core/json_rpc.hpp"

namespace korvane::client {
class Korvane;
}

namespace korvane::plugin::actions {

struct CreateSessionOptionsDto {
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  bool skip_os_instructions = false;
  std::optional<std::string> additional_instructions;
  static constexpr std::string_view record_name = "CreateSessionOptionsDto";
  static constexpr auto fields = std::tuple{
      abi::codec::field("cwd", &CreateSessionOptionsDto::cwd, abi::codec::defaulted),
      abi::codec::field("env", &CreateSessionOptionsDto::env, abi::codec::defaulted),
      abi::codec::field("skipOsInstructions", &CreateSessionOptionsDto::skip_os_instructions, abi::codec::defaulted),
      abi::codec::field("additionalInstructions", &CreateSessionOptionsDto::additional_instructions,
                        abi::codec::defaulted)};
};

struct PromptResultDto {
  client::JsonRpcResponse response;
  std::string text;
  static constexpr std::string_view record_name = "PromptResultDto";
  static constexpr auto fields =
      std::tuple{abi::codec::field("response", &PromptResultDto::response), abi::codec::field("text", &PromptResultDto::text)};
};

struct PersistedSessionDto {
  std::string session_id;
  std::string agent_type;
  double created_at = 0;
  std::string status;
  static constexpr std::string_view record_name = "PersistedSessionDto";
  static constexpr auto fields = std::tuple{
      abi::codec::field("sessionId", &PersistedSessionDto::session_id),
      abi::codec::field("agentType", &PersistedSessionDto::agent_type),
      abi::codec::field("createdAt", &PersistedSessionDto::created_at),
      abi::codec::field("status", &PersistedSessionDto::status)};
};

struct PersistedSessionEventDto {
  std::string session_id;
  std::int64_t seq = 0;
  nlohmann::json event;
  double created_at = 0;
  static constexpr std::string_view record_name = "PersistedSessionEventDto";
  static constexpr auto fields = std::tuple{
      abi::codec::field("sessionId", &PersistedSessionEventDto::session_id),
      abi::codec::field("seq", &PersistedSessionEventDto::seq),
      abi::codec::field("event", &PersistedSessionEventDto::event),
      abi::codec::field("createdAt", &PersistedSessionEventDto::created_at)};
};

namespace session {

using actions::ActionCall;

boost::asio::awaitable<void> create_session(ActionCall c);
// Answers from a task of its own (tracked in Vars), so that the worker
// serves respondPermission and closeSession while the prompt runs.
boost::asio::awaitable<void> send_prompt(ActionCall c);
boost::asio::awaitable<void> respond_permission(ActionCall c);
boost::asio::awaitable<void> close_session(ActionCall c);
boost::asio::awaitable<void> get_session_events(ActionCall c);
boost::asio::awaitable<void> list_persisted_sessions(ActionCall c);

bool is_session_live(const client::Korvane& client, std::string_view session_id);
std::expected<client::PermissionReply, util::Error> parse_permission_reply(std::string_view reply);
// 'resume_session: client `resume_session` not yet available (transcript reconstructed at {})'.
std::string resume_unavailable_message(std::string_view transcript_path);

// The pumps, keyed in Vars by the live id (the exit pump by "{live}#exit").
// A subscription that fails is logged and leaves Vars as it was.
void spawn_event_capture(const HostCtx& ctx, const client::Korvane& client, Vars& vars, const std::string& external,
                         const std::string& live);
void spawn_permission_pump(const HostCtx& ctx, const client::Korvane& client, Vars& vars, const std::string& external,
                           const std::string& live);
void spawn_exit_capture(const HostCtx& ctx, const client::Korvane& client, Vars& vars, const std::string& external,
                        const std::string& live);
// Stops the three pumps of a session and forgets its live-id mapping.
void remove_session_pumps(Vars& vars, const std::string& external);

std::expected<abi::Bytes, util::Error> encode_session_event(const std::string& external, nlohmann::json notification);
std::expected<abi::Bytes, util::Error> encode_agent_crashed_event_value(const std::string& external,
                                                                        nlohmann::json exit_event);
std::expected<abi::Bytes, util::Error> encode_permission_request_event(const std::string& external,
                                                                       const std::string& permission_id,
                                                                       const std::optional<std::string>& description,
                                                                       nlohmann::json params);
nlohmann::json agent_exit_json(const client::AgentExitEvent& exit);

}  // namespace session
}  // namespace korvane::plugin::actions
