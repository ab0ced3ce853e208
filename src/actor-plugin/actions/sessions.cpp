#include "actor-plugin/actions/sessions.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "actor-plugin/host_sql.hpp"
#include "actor-plugin/logger.hpp"
#include "actor-plugin/persistence/session_records.hpp"
#include "client/korvane.hpp"
#include "runtime/task.hpp"
#include "util/text.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::plugin::actions::session {

namespace {

using client::ClientError;
using client::Korvane;
using nlohmann::json;
using persistence::HostSql;

constexpr std::string_view log_target_session = "korvane_actor_plugin::actions::session";

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void warn(std::string_view message, std::initializer_list<LogField> fields) {
  log_line(spdlog::level::warn, log_target_session, message, fields);
}

template <class... T>
std::optional<std::tuple<T...>> decode(const ActionCall& c) {
  auto args = decode_as<T...>(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    return std::nullopt;
  }
  return std::move(*args);
}

// The client object, or an answered error for a VM that has none.
const Korvane* client_of(const ActionCall& c) {
  const Korvane* client = c.vm.korvane();
  if (!client) reply_err(c.ctx, c.request_id, util::Error("korvane vm does not run agent sessions"));
  return client;
}

void fail(const ActionCall& c, const ClientError& e) { reply_err(c.ctx, c.request_id, client::error_of(e)); }
void fail(const ActionCall& c, std::string text) { reply_err(c.ctx, c.request_id, util::Error(std::move(text))); }

// Removes the handle under `key`, aborting its task, and puts `task` there.
void replace_pump(std::unordered_map<std::string, TaskHandle>& pumps, const std::string& key, TaskHandle task) {
  if (auto it = pumps.find(key); it != pumps.end()) {
    it->second.abort();
    pumps.erase(it);
  }
  pumps.emplace(key, std::move(task));
}

void abort_pump(std::unordered_map<std::string, TaskHandle>& pumps, const std::string& key) {
  if (auto node = pumps.extract(key)) node.mapped().abort();
}

// Reads the recorder's stream, which skips nothing: every notification is
// broadcast and recorded, however far the pump falls behind the agent.
boost::asio::awaitable<void> event_capture(HostCtx ctx, std::shared_ptr<persistence::SessionLog> log,
                                           std::string external, client::SessionLogStream stream) {
  HostSql sql(ctx);
  while (auto notification = co_await stream.next()) {
    json value = notification->serialize();
    // Broadcast first, then record: a watcher never sees a row before its event.
    if (auto payload = encode_session_event(external, value)) ctx.broadcast("sessionEvent", std::move(*payload));
    else warn("failed to encode session event broadcast", {{"error", payload.error().chain_text()}});
    if (auto r = co_await persistence::insert_session_event(sql, *log, external, compact(value)); !r)
      warn("failed to persist captured session event", {{"error", r.error()}, {"external", external}});
  }
}

boost::asio::awaitable<void> exit_capture(HostCtx ctx, std::string external, client::AgentExitStream stream,
                                          client::Subscription subscription) {
  (void)subscription;
  while (auto exit = co_await stream.next()) {
    warn("agent adapter exited unexpectedly",
         {{"external", external},
          {"agent_type", exit->agent_type},
          {"exit_code", exit->exit_code ? std::to_string(*exit->exit_code) : "none"},
          {"restart", exit->restart},
          {"restart_count", std::to_string(exit->restart_count)},
          {"max_restarts", std::to_string(exit->max_restarts)}});
    if (auto payload = encode_agent_crashed_event_value(external, agent_exit_json(*exit)))
      ctx.broadcast("agentCrashed", std::move(*payload));
    else warn("failed to encode agent crash broadcast", {{"error", payload.error().chain_text()}});
  }
}

boost::asio::awaitable<void> permission_pump(HostCtx ctx, std::string external, client::PermissionRequestStream stream,
                                             client::Subscription subscription) {
  (void)subscription;
  // Questions are answered through respondPermission, never here.
  while (auto question = co_await stream.next()) {
    if (auto payload = encode_permission_request_event(external, question->permission_id, question->description,
                                                       std::move(question->params)))
      ctx.broadcast("permissionRequest", std::move(*payload));
    else warn("failed to encode permission request broadcast", {{"error", payload.error().chain_text()}});
  }
}

// The prompt's own task: the answer, unless Vars::clear answered first. It
// goes out once the session's log holds every notification of the turn.
boost::asio::awaitable<void> prompt_and_reply(std::shared_ptr<DeferredReply> reply, Korvane client, std::string live,
                                              std::string text) {
  auto result = co_await client.prompt(live, std::move(text));
  co_await client.await_session_log(std::move(live));
  if (!reply->claim()) co_return;
  if (!result) co_return reply_err(reply->ctx(), reply->request_id(), client::error_of(result.error()));
  reply_ok(reply->ctx(), reply->request_id(), PromptResultDto{std::move(result->response), std::move(result->text)});
}

client::CreateSessionOptions to_options(std::optional<CreateSessionOptionsDto> dto) {
  client::CreateSessionOptions o;
  if (!dto) return o;
  o.cwd = std::move(dto->cwd);
  o.env = std::move(dto->env);
  o.additional_instructions = std::move(dto->additional_instructions);
  o.skip_os_instructions = dto->skip_os_instructions;
  return o;
}

}  // namespace

bool is_session_live(const Korvane& client, std::string_view session_id) {
  for (const auto& s : client.list_sessions())
    if (s.session_id == session_id) return true;
  return false;
}

std::expected<client::PermissionReply, util::Error> parse_permission_reply(std::string_view reply) {
  if (reply == "once") return client::PermissionReply::Once;
  if (reply == "always") return client::PermissionReply::Always;
  if (reply == "reject") return client::PermissionReply::Reject;
  return std::unexpected(util::Error("invalid permission reply " + util::quote_debug(reply) +
                                     R"( (expected "once" | "always" | "reject"))"));
}

std::string resume_unavailable_message(std::string_view transcript_path) {
  return "resume_session: client `resume_session` not yet available (transcript reconstructed at " +
         std::string(transcript_path) + ")";
}

json agent_exit_json(const client::AgentExitEvent& e) {
  return json{{"agentType", e.agent_type},
              {"exitCode", e.exit_code ? json(*e.exit_code) : json()},
              {"maxRestarts", e.max_restarts},
              {"processId", e.process_id},
              {"restart", e.restart},
              {"restartCount", e.restart_count},
              {"sessionId", e.session_id}};
}

std::expected<abi::Bytes, util::Error> encode_session_event(const std::string& external, json notification) {
  return abi::codec::encode_broadcast(json{{"event", std::move(notification)}, {"sessionId", external}});
}

std::expected<abi::Bytes, util::Error> encode_agent_crashed_event_value(const std::string& external, json exit_event) {
  if (exit_event.is_object()) exit_event["sessionId"] = external;
  return abi::codec::encode_broadcast(json{{"event", std::move(exit_event)}, {"sessionId", external}});
}

std::expected<abi::Bytes, util::Error> encode_permission_request_event(const std::string& external,
                                                                       const std::string& permission_id,
                                                                       const std::optional<std::string>& description,
                                                                       json params) {
  json request{{"description", description ? json(*description) : json()},
               {"params", std::move(params)},
               {"permissionId", permission_id}};
  return abi::codec::encode_broadcast(json{{"request", std::move(request)}, {"sessionId", external}});
}

void spawn_event_capture(const HostCtx& ctx, const Korvane& client, Vars& vars, const std::string& external,
                         const std::string& live) {
  auto stream = client.on_session_log(live);
  if (!stream)
    return warn("on_session_event subscribe failed", {{"error", stream.error().message()}, {"live_session_id", live}});
  replace_pump(vars.session_pumps, live,
               rt::spawn(rt::Executor::current(), event_capture(ctx, vars.session_log, external, std::move(*stream))));
}

void spawn_permission_pump(const HostCtx& ctx, const Korvane& client, Vars& vars, const std::string& external,
                           const std::string& live) {
  auto sub = client.on_permission_request(live);
  if (!sub)
    return warn("on_permission_request subscribe failed", {{"error", sub.error().message()}, {"live_session_id", live}});
  auto& [stream, subscription] = *sub;
  replace_pump(vars.permission_pumps, live,
               rt::spawn(rt::Executor::current(), permission_pump(ctx, external, std::move(stream), std::move(subscription))));
}

void spawn_exit_capture(const HostCtx& ctx, const Korvane& client, Vars& vars, const std::string& external,
                        const std::string& live) {
  auto sub = client.on_agent_exit(live);
  if (!sub) return warn("on_agent_exit subscribe failed", {{"error", sub.error().message()}, {"live_session_id", live}});
  auto& [stream, subscription] = *sub;
  replace_pump(vars.session_pumps, live + "#exit",
               rt::spawn(rt::Executor::current(), exit_capture(ctx, external, std::move(stream), std::move(subscription))));
}

void remove_session_pumps(Vars& vars, const std::string& external) {
  const std::string live = vars.live_id(external);
  abort_pump(vars.session_pumps, live);
  abort_pump(vars.permission_pumps, live);
  abort_pump(vars.session_pumps, live + "#exit");
  vars.live_session_ids.erase(external);
}

boost::asio::awaitable<void> create_session(ActionCall c) {
  auto args = Fallback<std::tuple<std::string, std::optional<CreateSessionOptionsDto>>, std::tuple<std::string>>::decode(c.args);
  if (!args) co_return reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto& [agent_type, options] = *args;

  auto created = co_await client->create_session(agent_type, to_options(std::move(options)));
  if (!created) {
    log_line(spdlog::level::err, log_target_session, "create_session failed",
             {{"error", created.error().message()}, {"agent_type", agent_type}});
    co_return fail(c, created.error());
  }
  const std::string id = std::move(*created);
  auto caps = client->get_session_capabilities(id);
  auto info = client->get_session_agent_info(id);
  persistence::SessionRecord record{id, agent_type, caps ? caps->serialize() : "{}",
                                    info ? std::optional(info->serialize()) : std::nullopt, persistence::now_ms()};
  HostSql sql(c.ctx);
  if (auto recorded = co_await persistence::insert_session(sql, std::move(record)); !recorded) {
    log_line(spdlog::level::err, log_target_session, "create_session failed",
             {{"error", recorded.error()}, {"agent_type", agent_type}});
    // A session the client cannot see recorded must not stay running unseen.
    // Closed before the answer, so that no listing made after the failure
    // still shows it running.
    co_await client->close_session_task(id);
    co_return fail(c, std::move(recorded.error()));
  }
  spawn_event_capture(c.ctx, *client, c.vars, id, id);
  spawn_permission_pump(c.ctx, *client, c.vars, id, id);
  spawn_exit_capture(c.ctx, *client, c.vars, id, id);
  reply_ok(c.ctx, c.request_id, id);
}

boost::asio::awaitable<void> send_prompt(ActionCall c) {
  auto args = decode<std::string, std::string>(c);
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto& [id, text] = *args;
  HostSql sql(c.ctx);

  if (!c.vars.live_session_ids.contains(id) && !is_session_live(*client, id)) {
    auto recorded = co_await persistence::session_exists(sql, id);
    if (!recorded) co_return fail(c, std::move(recorded.error()));
    if (*recorded) {
      auto row = co_await persistence::session_agent_type(sql, id);
      if (!row) co_return fail(c, std::move(row.error()));
      if (!*row) co_return fail(c, "no persisted session " + id + " to resume");
      auto transcript = co_await persistence::reconstruct_transcript_to_file(sql, id);
      if (!transcript) co_return fail(c, std::move(transcript.error()));
      co_return fail(c, resume_unavailable_message(*transcript));
    }
    // Not recorded either: the client reports the missing session below.
  }

  // Recorded before the prompt goes out, so it precedes the turn's events.
  const json event{{"method", "user_prompt"}, {"params", {{"text", text}}}};
  if (auto r = co_await persistence::insert_session_event(sql, *c.vars.session_log, id, compact(event)); !r)
    warn("failed to persist user_prompt event", {{"error", r.error()}, {"session_id", id}});

  auto reply = std::make_shared<DeferredReply>(c.ctx, c.request_id);
  c.vars.deferred_replies.start(reply, prompt_and_reply(reply, *client, c.vars.live_id(id), std::move(text)));
}

boost::asio::awaitable<void> respond_permission(ActionCall c) {
  auto args = decode<std::string, std::string, std::string>(c);
  if (!args) co_return;
  auto& [id, permission_id, reply_text] = *args;
  auto reply = parse_permission_reply(reply_text);
  if (!reply) co_return reply_err(c.ctx, c.request_id, std::move(reply.error()));
  const Korvane* client = client_of(c);
  if (!client) co_return;
  auto answered = co_await client->respond_permission(c.vars.live_id(id), permission_id, *reply);
  if (!answered) co_return fail(c, answered.error());
  // Without a waiter the answer went to the agent as a call; its refusal is
  // a failure, not a delivered answer.
  if (const auto& error = answered->error)
    co_return fail(c, "request/permission failed: " + error->message + " (code " + std::to_string(error->code) + ")");
  reply_ok(c.ctx, c.request_id, std::monostate{});
}

boost::asio::awaitable<void> close_session(ActionCall c) {
  auto args = decode<std::string>(c);
  if (!args) co_return;
  const Korvane* client = client_of(c);
  if (!client) co_return;
  const std::string& id = std::get<0>(*args);
  const std::string live = c.vars.live_id(id);
  remove_session_pumps(c.vars, id);
  if (auto closed = client->close_session(live); !closed) co_return fail(c, closed.error());
  HostSql sql(c.ctx);
  if (auto deleted = co_await persistence::delete_session(sql, *c.vars.session_log, id); !deleted)
    co_return fail(c, std::move(deleted.error()));
  reply_ok(c.ctx, c.request_id, std::monostate{});
}

boost::asio::awaitable<void> get_session_events(ActionCall c) {
  auto args = decode<std::string>(c);
  if (!args) co_return;
  HostSql sql(c.ctx);
  auto rows = co_await persistence::session_events(sql, std::move(std::get<0>(*args)));
  if (!rows) co_return fail(c, std::move(rows.error()));
  std::vector<PersistedSessionEventDto> out;
  out.reserve(rows->size());
  for (auto& r : *rows)
    out.push_back({std::move(r.session_id), r.seq, std::move(r.event), static_cast<double>(r.created_at)});
  reply_ok(c.ctx, c.request_id, out);
}

boost::asio::awaitable<void> list_persisted_sessions(ActionCall c) {
  HostSql sql(c.ctx);
  auto rows = co_await persistence::list_sessions(sql);
  if (!rows) co_return fail(c, std::move(rows.error()));
  // "running" while the session is live and its agent alive: a session
  // whose agent has exited answers no prompt any more.
  const Korvane* client = c.vm.korvane();
  std::vector<PersistedSessionDto> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    const bool running = client && client->is_session_agent_alive(r.session_id);
    out.push_back({std::move(r.session_id), std::move(r.agent_type), static_cast<double>(r.created_at),
                   running ? "running" : "idle"});
  }
  reply_ok(c.ctx, c.request_id, out);
}

}  // namespace korvane::plugin::actions::session
