#include "client/acp/session_types.hpp"

#include <set>

#include "json/json_writer.hpp"

namespace korvane::client {

namespace json = korvane::json;
using json::Kind;
using json::Node;

namespace {

std::unexpected<json::Error> fail(std::string message) {
  return std::unexpected(json::Error{std::move(message), std::nullopt});
}

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

std::unexpected<json::Error> wrong_type(std::string_view key, std::string_view expected, const Node& v) {
  return fail("invalid type for `" + std::string(key) + "`: " + kind_name(v.kind) + ", expected " +
              std::string(expected));
}

// A text member with a default or required: null is an error.
ReadResult<std::string> text(std::string_view key, const Node& v) {
  if (v.kind != Kind::String) return wrong_type(key, "a string", v);
  return v.text;
}
ReadResult<std::optional<std::string>> optional_text(std::string_view key, const Node& v) {
  if (v.kind == Kind::Null) return std::optional<std::string>{};
  auto t = text(key, v);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}
ReadResult<std::optional<bool>> optional_bool(std::string_view key, const Node& v) {
  if (v.kind == Kind::Null) return std::optional<bool>{};
  if (v.kind != Kind::Bool) return wrong_type(key, "a boolean", v);
  return std::optional<bool>(v.boolean);
}

// Walks an object's members in order. `named(key, value)` reads a member
// the record names and reports whether it did; every other member goes to
// `extra` when the record keeps them. A repeated key is an error.
template <class F>
json::Status read_members(const Node& node, std::string_view record, JsonExtra* extra, F&& named) {
  if (node.kind != Kind::Object) return fail("invalid type: " + kind_name(node.kind) + ", expected " + std::string(record));
  std::set<std::string_view> seen;
  for (const auto& [key, value] : node.members) {
    if (!seen.insert(key).second) return fail("duplicate field `" + key + "` in " + std::string(record));
    auto taken = named(key, value);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken && extra) (*extra)[key] = json::to_json(value);
  }
  return {};
}

// Assigns a read value to a field, or passes the error on.
template <class T, class R>
ReadResult<bool> into(T& field, R read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return true;
}

json::Status require(bool seen, std::string_view key, std::string_view record) {
  if (seen) return {};
  return fail("missing field `" + std::string(key) + "` in " + std::string(record));
}

void write_optional_bool(json::JsonWriter& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.member(key, *v);
}
void write_optional_text(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.member(key, std::string_view(*v));
}
void write_extra(json::JsonWriter& w, const JsonExtra& extra) {
  for (const auto& [key, value] : extra) {
    w.key(key);
    w.value(value);
  }
}

void write_prompt_capabilities(json::JsonWriter& w, const PromptCapabilities& p) {
  w.begin_object();
  write_optional_bool(w, "audio", p.audio);
  write_optional_bool(w, "embeddedContext", p.embedded_context);
  write_optional_bool(w, "image", p.image);
  write_extra(w, p.extra);
  w.end_object();
}

// The thirteen flags of AgentCapabilities, in the order they are written.
constexpr std::pair<std::string_view, std::optional<bool> AgentCapabilities::*> kCapabilityFlags[] = {
    {"permissions", &AgentCapabilities::permissions},
    {"plan_mode", &AgentCapabilities::plan_mode},
    {"questions", &AgentCapabilities::questions},
    {"tool_calls", &AgentCapabilities::tool_calls},
    {"text_messages", &AgentCapabilities::text_messages},
    {"images", &AgentCapabilities::images},
    {"file_attachments", &AgentCapabilities::file_attachments},
    {"session_lifecycle", &AgentCapabilities::session_lifecycle},
    {"error_events", &AgentCapabilities::error_events},
    {"reasoning", &AgentCapabilities::reasoning},
    {"status", &AgentCapabilities::status},
    {"streaming_deltas", &AgentCapabilities::streaming_deltas},
    {"mcp_tools", &AgentCapabilities::mcp_tools},
};

}  // namespace

ReadResult<Node> read_outside_json(std::string_view text) {
  return json::read_text(text, [](json::Reader& r) { return r.buffer(); });
}

ReadResult<nlohmann::json> parse_outside_json(std::string_view text) {
  auto node = read_outside_json(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return json::to_json(std::move(*node));
}

ReadResult<AgentInfo> read_agent_info(const Node& node) {
  AgentInfo out;
  bool has_name = false;
  auto s = read_members(node, "AgentInfo", &out.extra, [&](const std::string& key, const Node& v) -> ReadResult<bool> {
    if (key == "name") {
      has_name = true;
      return into(out.name, text(key, v));
    }
    if (key == "title") return into(out.title, optional_text(key, v));
    if (key == "version") return into(out.version, optional_text(key, v));
    return false;
  });
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto r = require(has_name, "name", "AgentInfo"); !r) return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<PromptCapabilities> read_prompt_capabilities(const Node& node) {
  PromptCapabilities out;
  auto s = read_members(node, "PromptCapabilities", &out.extra,
                        [&](const std::string& key, const Node& v) -> ReadResult<bool> {
                          if (key == "audio") return into(out.audio, optional_bool(key, v));
                          if (key == "embeddedContext") return into(out.embedded_context, optional_bool(key, v));
                          if (key == "image") return into(out.image, optional_bool(key, v));
                          return false;
                        });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

ReadResult<AgentCapabilities> read_agent_capabilities(const Node& node) {
  AgentCapabilities out;
  auto s = read_members(node, "AgentCapabilities", &out.extra,
                        [&](const std::string& key, const Node& v) -> ReadResult<bool> {
                          for (const auto& [name, member] : kCapabilityFlags)
                            if (key == name) return into(out.*member, optional_bool(key, v));
                          if (key != "promptCapabilities") return false;
                          if (v.kind == Kind::Null) {
                            out.prompt_capabilities.reset();
                            return true;
                          }
                          return into(out.prompt_capabilities, read_prompt_capabilities(v));
                        });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

ReadResult<SessionMode> read_session_mode(const Node& node) {
  SessionMode out;
  bool has_id = false;
  auto s = read_members(node, "SessionMode", &out.extra, [&](const std::string& key, const Node& v) -> ReadResult<bool> {
    if (key == "id") {
      has_id = true;
      return into(out.id, text(key, v));
    }
    if (key == "name") return into(out.name, optional_text(key, v));
    if (key == "label") return into(out.label, optional_text(key, v));
    if (key == "description") return into(out.description, optional_text(key, v));
    return false;
  });
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto r = require(has_id, "id", "SessionMode"); !r) return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<SessionModeState> read_session_mode_state(const Node& node) {
  SessionModeState out;
  auto s = read_members(node, "SessionModeState", nullptr, [&](const std::string& key, const Node& v) -> ReadResult<bool> {
    if (key == "currentModeId") return into(out.current_mode_id, text(key, v));
    if (key != "availableModes") return true;  // ignored
    if (v.kind != Kind::Array) return wrong_type(key, "an array", v);
    out.available_modes.clear();
    for (const Node& item : v.items) {
      auto mode = read_session_mode(item);
      if (!mode) return std::unexpected(std::move(mode.error()));
      out.available_modes.push_back(std::move(*mode));
    }
    return true;
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

ReadResult<ConfigAllowedValue> read_config_allowed_value(const Node& node) {
  ConfigAllowedValue out;
  if (node.kind == Kind::Array) {
    if (node.items.empty() || node.items.size() > 2)
      return fail("invalid length " + std::to_string(node.items.size()) + ", expected 1 or 2 elements");
    if (auto id = text("id", node.items[0]); !id) return std::unexpected(std::move(id.error()));
    else out.id = std::move(*id);
    if (node.items.size() == 2) {
      auto label = optional_text("label", node.items[1]);
      if (!label) return std::unexpected(std::move(label.error()));
      out.label = std::move(*label);
    }
    return out;
  }
  bool has_id = false;
  auto s = read_members(node, "ConfigAllowedValue", nullptr, [&](const std::string& key, const Node& v) -> ReadResult<bool> {
    if (key == "id") {
      has_id = true;
      return into(out.id, text(key, v));
    }
    if (key == "label") return into(out.label, optional_text(key, v));
    return true;
  });
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto r = require(has_id, "id", "ConfigAllowedValue"); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

ReadResult<bool> read_option_member(SessionConfigOption& out, std::string_view key, const Node& v) {
  if (key == "id") return into(out.id, text(key, v));
  if (key == "category") return into(out.category, optional_text(key, v));
  if (key == "label") return into(out.label, optional_text(key, v));
  if (key == "description") return into(out.description, optional_text(key, v));
  if (key == "currentValue") return into(out.current_value, optional_text(key, v));
  if (key == "readOnly") return into(out.read_only, optional_bool(key, v));
  if (key != "allowedValues") return true;  // ignored
  if (v.kind == Kind::Null) {
    out.allowed_values.reset();
    return true;
  }
  if (v.kind != Kind::Array) return wrong_type(key, "an array", v);
  std::vector<ConfigAllowedValue> values;
  for (const Node& item : v.items) {
    if (item.kind != Kind::Object && item.kind != Kind::Array) return wrong_type(key, "an object or an array", item);
    auto value = read_config_allowed_value(item);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  out.allowed_values = std::move(values);
  return true;
}

constexpr std::string_view kOptionMembers[] = {"id",           "category",      "label",   "description",
                                               "currentValue", "allowedValues", "readOnly"};

}  // namespace

ReadResult<SessionConfigOption> read_session_config_option(const Node& node) {
  SessionConfigOption out;
  if (node.kind == Kind::Array) {
    if (node.items.size() > std::size(kOptionMembers))
      return fail("invalid length " + std::to_string(node.items.size()) + ", expected at most 7 elements");
    for (std::size_t i = 0; i < node.items.size(); ++i)
      if (auto r = read_option_member(out, kOptionMembers[i], node.items[i]); !r)
        return std::unexpected(std::move(r.error()));
    return out;
  }
  auto s = read_members(node, "SessionConfigOption", nullptr, [&](const std::string& key, const Node& v) {
    return read_option_member(out, key, v);
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string AgentInfo::serialize() const {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member("name", std::string_view(name));
  write_optional_text(w, "title", title);
  write_optional_text(w, "version", version);
  write_extra(w, extra);
  w.end_object();
  return out;
}

std::string PromptCapabilities::serialize() const {
  std::string out;
  json::JsonWriter w(out);
  write_prompt_capabilities(w, *this);
  return out;
}

bool AgentCapabilities::empty() const {
  for (const auto& [name, member] : kCapabilityFlags)
    if ((this->*member).has_value()) return false;
  return !prompt_capabilities && extra.empty();
}

std::string AgentCapabilities::serialize() const {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  for (const auto& [name, member] : kCapabilityFlags) write_optional_bool(w, name, this->*member);
  if (prompt_capabilities) {
    w.key("promptCapabilities");
    write_prompt_capabilities(w, *prompt_capabilities);
  }
  write_extra(w, extra);
  w.end_object();
  return out;
}

std::string AgentExitEvent::serialize() const {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member("sessionId", std::string_view(session_id));
  w.member("agentType", std::string_view(agent_type));
  w.member("processId", std::string_view(process_id));
  w.key("exitCode");
  w.value(exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr));
  w.member("restart", std::string_view(restart));
  w.member("restartCount", std::uint64_t(restart_count));
  w.member("maxRestarts", std::uint64_t(max_restarts));
  w.end_object();
  return out;
}

nlohmann::json mcp_server_json(const McpServerConfig& server) {
  nlohmann::json out = nlohmann::json::object();
  if (const auto* remote = std::get_if<RemoteMcpServer>(&server)) {
    out["type"] = "remote";
    out["url"] = remote->url;
    if (!remote->headers.empty()) out["headers"] = remote->headers;
  } else {
    const auto& local = std::get<LocalMcpServer>(server);
    out["type"] = "local";
    out["command"] = local.command;
    if (!local.args.empty()) out["args"] = local.args;
    if (!local.env.empty()) out["env"] = local.env;
  }
  return out;
}

std::string_view permission_reply_text(PermissionReply reply) {
  switch (reply) {
    case PermissionReply::Once: return "once";
    case PermissionReply::Always: return "always";
    case PermissionReply::Reject: return "reject";
  }
  return "reject";
}

std::pair<PermissionResponder, rt::OneshotReceiver<PermissionReply>> PermissionResponder::create() {
  auto [tx, rx] = rt::oneshot<PermissionReply>();
  auto slot = std::make_shared<Slot>();
  slot->sender.emplace(std::move(tx));
  return {PermissionResponder(std::move(slot)), std::move(rx)};
}

bool PermissionResponder::respond(PermissionReply reply) const {
  std::optional<rt::OneshotSender<PermissionReply>> sender;
  {
    std::lock_guard lock(slot_->mutex);
    sender.swap(slot_->sender);
  }
  if (!sender) return false;
  return std::move(*sender).send(reply).has_value();
}

}  // namespace korvane::client
