// Creating and registering sessions, and keeping each entry's cached state
// current: refreshes from the sidecar, live "session/update" notifications,
// answered state-changing calls and config overrides.
#include "client/acp/instructions.hpp"
#include "client/acp/sessions.hpp"

namespace korvane::client {

namespace json = korvane::json;
using Unexpected = std::unexpected<ClientError>;

namespace {

template <class T>
std::optional<T> read_optional(const std::optional<json::Node>& node,
                               json::Result<T> (*read)(const json::Node&)) {
  if (!node || node->kind != json::Kind::Object) return std::nullopt;
  auto value = read(*node);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Options that cannot be read are left out; the others keep their order.
std::vector<SessionConfigOption> read_options(const std::vector<json::Node>& nodes) {
  std::vector<SessionConfigOption> out;
  for (const json::Node& node : nodes) {
    if (node.kind != json::Kind::Object && node.kind != json::Kind::Array) continue;
    if (auto option = read_session_config_option(node)) out.push_back(std::move(*option));
  }
  return out;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

template <class Reply>
std::expected<SessionStateResponse, ClientError> state_from(const Reply& reply) {
  SessionStateResponse out;
  auto modes = session::parse_optional_json(reply.modes, "modes");
  if (!modes) return Unexpected(std::move(modes.error()));
  out.modes = std::move(*modes);
  for (const std::string& text : reply.config_options) {
    auto option = session::parse_optional_json(text, "configOptions");
    if (!option) return Unexpected(std::move(option.error()));
    out.config_options.push_back(std::move(**option));
  }
  auto capabilities = session::parse_optional_json(reply.agent_capabilities, "agentCapabilities");
  if (!capabilities) return Unexpected(std::move(capabilities.error()));
  out.agent_capabilities = std::move(*capabilities);
  auto info = session::parse_optional_json(reply.agent_info, "agentInfo");
  if (!info) return Unexpected(std::move(info.error()));
  out.agent_info = std::move(*info);
  return out;
}

}  // namespace

namespace session {

std::expected<std::optional<json::Node>, ClientError> parse_optional_json(const std::optional<std::string>& text,
                                                                          std::string_view field) {
  if (!text) return std::optional<json::Node>{};
  auto node = read_outside_json(*text);
  if (!node)
    return Unexpected(ClientError::Sidecar{"malformed ACP " + std::string(field) + " JSON: " + node.error().text()});
  return std::optional<json::Node>(std::move(*node));
}

std::expected<SessionStateResponse, ClientError> session_state_from_acp(const acp::AcpSessionStateResponse& reply) {
  return state_from(reply);
}

std::expected<std::pair<std::string, SessionStateResponse>, ClientError> session_created_from_acp(
    const acp::AcpSessionCreatedResponse& reply) {
  auto state = state_from(reply);
  if (!state) return Unexpected(std::move(state.error()));
  return std::pair{reply.session_id, std::move(*state)};
}

void sync_session_state(SessionEntry& entry, const SessionStateResponse& state) {
  entry.modes.set(read_optional(state.modes, read_session_mode_state));
  entry.config_options.set(read_options(state.config_options));
  apply_synthetic_config_overrides(entry);
  entry.capabilities.set(read_optional(state.agent_capabilities, read_agent_capabilities));
  entry.agent_info.set(read_optional(state.agent_info, read_agent_info));
}

void apply_synthetic_config_overrides(SessionEntry& entry) {
  auto overrides = entry.string_cache.get();
  if (overrides.empty()) return;
  auto find = [&](const std::string& key) -> const std::string* {
    if (key.starts_with(PENDING_METHOD_PREFIX)) return nullptr;
    auto it = overrides.find(key);
    return it == overrides.end() ? nullptr : &it->second;
  };
  entry.config_options.with([&](std::vector<SessionConfigOption>& options) {
    for (SessionConfigOption& option : options) {
      if (const std::string* value = find(option.id)) option.current_value = *value;
      else if (option.category)
        if (const std::string* by_category = find(*option.category)) option.current_value = *by_category;
    }
  });
}

void record_live_session_event(SessionEntry& entry, JsonRpcNotification notification) {
  if (notification.method != "session/update") return;
  if (notification.params && notification.params->is_object()) {
    const nlohmann::json& params = *notification.params;
    const nlohmann::json* nested = member(params, "update");
    const nlohmann::json& update = nested && nested->is_object() ? *nested : params;
    if (const std::string* kind = text_member(update, "sessionUpdate")) {
      if (*kind == "current_mode_update") {
        if (const std::string* mode = text_member(update, "currentModeId"))
          entry.modes.with([&](std::optional<SessionModeState>& modes) {
            if (modes) modes->current_mode_id = *mode;
          });
      } else if (*kind == "config_option_update" || *kind == "config_options_update") {
        if (const nlohmann::json* options = member(update, "configOptions"); options && options->is_array()) {
          std::vector<json::Node> nodes;
          for (const auto& option : *options)
            if (auto node = json::from_json(option)) nodes.push_back(std::move(*node));
          entry.config_options.set(read_options(nodes));
          apply_synthetic_config_overrides(entry);
        }
      }
    }
  }
  // The recorder's copy first, in the order the pump delivers: its queue
  // is never overrun, whatever the broadcast's readers skip.
  entry.log_feed.with([&](std::optional<SessionLogFeed>& feed) {
    if (!feed) return;
    if (feed->sender.send(notification)) ++feed->sent;
    else feed.reset();  // its recorder is gone
  });
  entry.prompt_feeds.with([&](std::vector<rt::UnboundedSender<JsonRpcNotification>>& feeds) {
    std::erase_if(feeds, [&](const rt::UnboundedSender<JsonRpcNotification>& feed) {
      return !feed.send(notification).has_value();
    });
  });
  entry.events.send(std::move(notification));
}

}  // namespace session

std::vector<SessionInfo> Sessions::list_sessions() const { return session_state().sessions.list(); }

std::optional<AgentInfo> Sessions::get_session_agent_info(std::string_view session_id) const {
  auto found = session_state().sessions.with(session_id, [](SessionEntry& e) { return e.agent_info.get(); });
  return found ? std::move(*found) : std::nullopt;
}

std::optional<AgentCapabilities> Sessions::get_session_capabilities(std::string_view session_id) const {
  auto found = session_state().sessions.with(session_id, [](SessionEntry& e) { return e.capabilities.get(); });
  if (!found || !*found || (*found)->empty()) return std::nullopt;
  return std::move(*found);
}

boost::asio::awaitable<std::expected<std::string, ClientError>> Sessions::create_session(
    std::string agent_type, CreateSessionOptions options) const {
  acp::AcpCreateSessionRequest request;
  request.agent_type = agent_type;
  request.kind = acp::AcpSessionKind::Agent;
  request.cwd = options.cwd.value_or(std::string(DEFAULT_SESSION_CWD));
  request.env = {options.env.begin(), options.env.end()};
  request.version = 1;
  request.client_capabilities = std::string(CLIENT_CAPABILITIES_JSON);
  nlohmann::json servers = nlohmann::json::array();
  for (const McpServerConfig& server : options.mcp_servers) servers.push_back(mcp_server_json(server));
  try {
    request.mcp_servers = servers.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return Unexpected(ClientError::Sidecar{std::string("failed to encode MCP servers: ") + e.what()});
  }
  request.skip_os_instructions = options.skip_os_instructions;
  request.additional_instructions = session::combine_instructions(
      options.additional_instructions, session::build_host_tool_reference(inner_->config->toolkits));

  acp::AcpRequest create{std::move(request)};
  auto reply = co_await send_acp_request(std::move(create));
  if (!reply) co_return Unexpected(std::move(reply.error()));
  auto* created = std::get_if<acp::AcpSessionCreatedResponse>(&*reply);
  if (!created) co_return Unexpected(session::unexpected_acp_response("AcpCreateSessionRequest", *reply));
  // From here on the sidecar runs the session's agent: a failure closes it
  // there again rather than leaving an agent nobody can reach.
  std::string session_id = created->session_id;
  std::optional<ClientError> failed;
  if (auto parsed = session::session_created_from_acp(*created); !parsed) {
    failed = std::move(parsed.error());
  } else if (auto registered = co_await register_session(session_id, std::move(agent_type), std::move(parsed->second));
             !registered) {
    failed = std::move(registered.error());
  }
  if (!failed) co_return std::move(session_id);
  acp::AcpRequest close{acp::AcpCloseSessionRequest{std::move(session_id)}};
  (void)co_await send_acp_request(std::move(close));
  co_return Unexpected(std::move(*failed));
}

boost::asio::awaitable<std::expected<void, ClientError>> Sessions::register_session(std::string session_id,
                                                                                   std::string agent_type,
                                                                                   SessionStateResponse state) const {
  session_state().closed_sessions.with([&](std::deque<std::string>& closed) { std::erase(closed, session_id); });
  auto entry = std::make_unique<SessionEntry>(std::move(agent_type));
  session::sync_session_state(*entry, state);
  session_state().sessions.insert(session_id, std::move(entry));
  if (auto hydrated = co_await hydrate_session_state(session_id); !hydrated) {
    session_state().sessions.remove(session_id);
    co_return Unexpected(std::move(hydrated.error()));
  }
  co_return std::expected<void, ClientError>{};
}

boost::asio::awaitable<std::expected<void, ClientError>> Sessions::hydrate_session_state(std::string session_id) const {
  if (auto live = require_session(session_id, [](SessionEntry&) {}); !live) co_return Unexpected(std::move(live.error()));
  acp::AcpRequest get{acp::AcpGetSessionStateRequest{session_id}};
  auto reply = co_await send_acp_request(std::move(get));
  if (!reply) co_return Unexpected(std::move(reply.error()));
  auto* got = std::get_if<acp::AcpSessionStateResponse>(&*reply);
  if (!got) co_return Unexpected(session::unexpected_acp_response("AcpGetSessionStateRequest", *reply));
  auto state = session::session_state_from_acp(*got);
  if (!state) co_return Unexpected(std::move(state.error()));
  co_return require_session(session_id, [&](SessionEntry& entry) { session::sync_session_state(entry, *state); });
}

std::expected<void, ClientError> Sessions::apply_post_send_cache_updates(
    std::string_view session_id, std::string_view method, const std::optional<nlohmann::json>& params) const {
  return require_session(session_id, [&](SessionEntry& entry) {
    if (!params) return;
    if (method == "session/set_config_option") {
      const std::string* id = text_member(*params, "configId");
      const std::string* value = text_member(*params, "value");
      if (!id || !value) return;
      entry.config_options.with([&](std::vector<SessionConfigOption>& options) {
        for (SessionConfigOption& option : options)
          if (option.id == *id) option.current_value = *value;
      });
    } else if (method == "session/set_mode") {
      const std::string* mode = text_member(*params, "modeId");
      if (!mode) return;
      entry.modes.with([&](std::optional<SessionModeState>& modes) {
        if (modes) modes->current_mode_id = *mode;
      });
    }
  });
}

}  // namespace korvane::client
