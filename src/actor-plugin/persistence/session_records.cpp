/*
 * Stores sessions and their numbered events in the actor's database and renders the events as a
 * Markdown transcript. Appends and deletes that share a session's slot, found through SessionLog,
 * take turns on its lock, and the slot remembers the next sequence number between appends. The
 * readers take no lock. A transcript is built from the event rows in seq order and written back
 * through the file-store operations, over the same SqlPort that the events came from.
 */
#include "actor-plugin/persistence/session_records.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "actor-plugin/persistence/fs_ops.hpp"
#include "json/json_reader.hpp"
#include "runtime/sync.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace korvane::persistence {

namespace {

using nlohmann::json;

// A column as a signed 64-bit integer; 0 for anything else.
std::int64_t i64_or_zero(const Row& row, std::string_view column) {
  auto it = row.find(std::string(column));
  if (it == row.end()) return 0;
  const json& v = it->second;
  // An unsigned value above the signed maximum counts as 0 instead of wrapping to a negative
  // number.
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                             : v.get<std::int64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

std::string text_or_empty(const Row& row, std::string_view column) {
  auto it = row.find(std::string(column));
  return it != row.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

// Stored event text back as JSON, under the reader's nesting limit.
std::optional<json> event_json(const Row& row) {
  auto it = row.find("event");
  if (it == row.end() || !it->second.is_string()) return std::nullopt;
  auto node = korvane::json::read_text(it->second.get_ref<const std::string&>(),
                                       [](korvane::json::Reader& r) { return r.buffer(); });
  if (!node) return std::nullopt;
  return korvane::json::to_json(std::move(*node));
}

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
// Steps down one object level per key and stops with null when a key is missing or its holder is
// not an object. The result points into v, so v must outlive it and stay unchanged.
const json* path(const json& v, std::initializer_list<std::string_view> keys) {
  const json* at = &v;
  for (auto k : keys)
    if (!(at = member(*at, k))) return nullptr;
  return at;
}
const std::string* text_at(const json& v, std::initializer_list<std::string_view> keys) {
  const json* at = path(v, keys);
  return at && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

// A null text drops the whole section, heading included; an empty text still gets its heading.
void append_section(std::string& out, std::string_view heading, const std::string* text) {
  if (!text) return;
  out.append("\n## ").append(heading).append("\n\n").append(*text).append("\n");
}

void append_tool_call(std::string& out, const json& update) {
  const std::string* title = text_at(update, {"title"});
  // The label falls back from title to kind to a fixed text, so an update that carries only a
  // status still gets a heading. Title "Read" with status "completed" gives "### Tool call: Read
  // (completed)".
  if (!title) title = text_at(update, {"kind"});
  out.append("\n### Tool call: ").append(title ? *title : "tool call");
  if (const std::string* status = text_at(update, {"status"})) out.append(" (").append(*status).append(")");
  out.push_back('\n');
  const json* content = member(update, "content");
  if (!content || !content->is_array()) return;
  for (const json& e : *content) {
    // An item's text sits either under content.text or directly under text, and the nested one
    // wins. Items with neither leave nothing in the output.
    const std::string* text = text_at(e, {"content", "text"});
    if (!text) text = text_at(e, {"text"});
    if (text) out.append("\n```\n").append(*text).append("\n```\n");
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> insert_session(SqlPort& sql, SessionRecord r) {
  // Without agent_info a JSON null is passed, and the upsert writes it over an earlier value
  // instead of keeping that value.
  json info = r.agent_info ? json(std::move(*r.agent_info)) : json();
  auto params = sql_params(std::move(r.session_id), std::move(r.agent_type), std::move(r.capabilities),
                           std::move(info), r.created_at);
  // An upsert in place: REPLACE would delete the old row first, and the
  // events' foreign key would cascade that delete to the session's events.
  co_return co_await run_stmt(sql,
                              "INSERT INTO korvane_sessions (session_id, agent_type, capabilities, agent_info, "
                              "created_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(session_id) DO UPDATE SET "
                              "agent_type = excluded.agent_type, capabilities = excluded.capabilities, "
                              "agent_info = excluded.agent_info, created_at = excluded.created_at",
                              std::move(params));
}

boost::asio::awaitable<Result<bool>> session_exists(SqlPort& sql, std::string session_id) {
  auto params = sql_params(std::move(session_id));
  auto rows =
      co_await query_rows(sql, "SELECT session_id FROM korvane_sessions WHERE session_id = ? LIMIT 1", std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return !rows->empty();
}

boost::asio::awaitable<Result<std::optional<std::string>>> session_agent_type(SqlPort& sql, std::string session_id) {
  auto params = sql_params(std::move(session_id));
  auto rows = co_await query_rows(sql, "SELECT agent_type, capabilities FROM korvane_sessions WHERE session_id = ? LIMIT 1",
                                  std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // No value means that the session is unknown; a row whose agent_type is not text gives an empty
  // string instead.
  if (rows->empty()) co_return std::nullopt;
  co_return text_or_empty(rows->front(), "agent_type");
}

boost::asio::awaitable<Result<std::vector<SessionListRow>>> list_sessions(SqlPort& sql) {
  Params none;
  auto rows = co_await query_rows(sql, "SELECT session_id, agent_type, created_at FROM korvane_sessions ORDER BY created_at",
                                  std::move(none));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<SessionListRow> out;
  out.reserve(rows->size());
  for (const Row& row : *rows)
    out.push_back({text_or_empty(row, "session_id"), text_or_empty(row, "agent_type"), i64_or_zero(row, "created_at")});
  co_return out;
}

// Append state of one session. It is held by shared_ptr, so a caller that owns or awaits the lock
// keeps a valid slot after forget has taken it out of the map.
struct SessionLog::Slot {
  rt::AsyncMutex lock;
  std::optional<std::int64_t> next;  // under `lock`; none: read MAX(seq) first
};

// mutex_ guards only the map and is released on return, before the caller awaits the slot's own
// lock; it is therefore not held across database work.
std::shared_ptr<SessionLog::Slot> SessionLog::slot(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[session_id];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

// Compares the slot as well as the id: while one delete waited for its lock, another may have
// removed the slot and an append may have added a new one, which has to stay.
void SessionLog::forget(const std::string& session_id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(session_id); it != slots_.end() && it->second == slot) slots_.erase(it);
}

boost::asio::awaitable<Result<void>> delete_session(SqlPort& sql, SessionLog& log, std::string session_id) {
  auto slot = log.slot(session_id);
  auto guard = co_await slot->lock.lock();
  // Whatever happens below, the next append reads the count again.
  slot->next.reset();
  log.forget(session_id, slot);
  auto events = sql_params(session_id);
  // Events are deleted by their own statement, so their removal does not depend on the cascade
  // being enforced. They go first: if this fails, the session row is still there and the delete
  // can be repeated.
  if (auto r = co_await run_stmt(sql, "DELETE FROM korvane_session_events WHERE session_id = ?", std::move(events)); !r)
    co_return r;
  auto session = sql_params(std::move(session_id));
  co_return co_await run_stmt(sql, "DELETE FROM korvane_sessions WHERE session_id = ?", std::move(session));
}

// Gives the event the next number of its session, reading MAX(seq) only when the slot holds no
// count. With events 0 to 4 stored, MAX gives 4, the new event gets 5 and the slot then holds 6,
// which the next append uses without a query.
boost::asio::awaitable<Result<void>> insert_session_event(SqlPort& sql, SessionLog& log, std::string session_id,
                                                          std::string event) {
  auto slot = log.slot(session_id);
  // Held until the coroutine ends, across both the query and the insert. Without it, two appends
  // on this slot could read the same maximum and store the same seq, which the table would accept.
  auto guard = co_await slot->lock.lock();
  if (!slot->next) {
    auto max_params = sql_params(session_id);
    auto rows = co_await query_rows(sql, "SELECT MAX(seq) AS max_seq FROM korvane_session_events WHERE session_id = ?",
                                    std::move(max_params));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::int64_t seq = 0;
    if (!rows->empty()) {
      auto it = rows->front().find("max_seq");
      // MAX over no rows still returns one row, holding NULL. That fails the integer test, so the
      // first event of a session gets number 0.
      const bool usable = it != rows->front().end() && it->second.is_number_integer() &&
                          !(it->second.is_number_unsigned() &&
                            it->second.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
      if (usable) seq = it->second.get<std::int64_t>() + 1;
    }
    slot->next = seq;
  }
  // The slot is emptied before the insert is awaited, because a coroutine destroyed while
  // suspended there runs none of the lines after it.
  const std::int64_t seq = *std::exchange(slot->next, std::nullopt);
  auto params = sql_params(std::move(session_id), seq, std::move(event), now_ms());
  auto inserted = co_await run_stmt(
      sql, "INSERT INTO korvane_session_events (session_id, seq, event, created_at) VALUES (?, ?, ?, ?)",
      std::move(params));
  // Kept only when the row is known to be stored: after a failure, or an
  // abandoned call that may still land, the next append reads the count again.
  if (inserted) slot->next = seq + 1;
  co_return inserted;
}

boost::asio::awaitable<Result<std::vector<SessionEventRow>>> session_events(SqlPort& sql, std::string session_id) {
  auto params = sql_params(std::move(session_id));
  auto rows = co_await query_rows(
      sql, "SELECT session_id, seq, event, created_at FROM korvane_session_events WHERE session_id = ? ORDER BY seq",
      std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<SessionEventRow> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto event = event_json(row);
    // An event that cannot be read back is left out and the others keep their numbers, so the
    // result can have gaps: rows 0, 1 and 2 with a bad 1 give 0 and 2.
    if (!event) continue;
    out.push_back({text_or_empty(row, "session_id"), i64_or_zero(row, "seq"), std::move(*event),
                   i64_or_zero(row, "created_at")});
  }
  co_return out;
}

std::string render_transcript_markdown(std::string_view session_id, const std::vector<json>& events) {
  std::string out = "# Session transcript: ";
  out.append(session_id).push_back('\n');
  for (const json& e : events) {
    // Prompts are recognised by their method and have their text directly under params; the other
    // rendered events are told apart by params.update.sessionUpdate.
    if (const json* method = member(e, "method"); method && method->is_string() && *method == "user_prompt") {
      append_section(out, "User", text_at(e, {"params", "text"}));
      continue;
    }
    const std::string* kind = text_at(e, {"params", "update", "sessionUpdate"});
    if (!kind) continue;
    // Each chunk gets a section of its own, so two message chunks in a row give two Assistant
    // headings. Finding kind has already shown that params.update exists, which is why the tool
    // call branch can dereference the path without a test.
    if (*kind == "agent_message_chunk") append_section(out, "Assistant", text_at(e, {"params", "update", "content", "text"}));
    else if (*kind == "agent_thought_chunk")
      append_section(out, "Assistant (thinking)", text_at(e, {"params", "update", "content", "text"}));
    else if (*kind == "tool_call" || *kind == "tool_call_update") append_tool_call(out, *path(e, {"params", "update"}));
  }
  return out;
}

// Accepts a single path component: "a.b" passes, "../x" fails on its slash, and "." and ".." need
// their own tests because they contain none.
bool is_safe_transcript_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// An id without events is not an error: the file then holds only the title line. Events appended
// after the query has run are not in the file.
boost::asio::awaitable<Result<std::string>> reconstruct_transcript_to_file(SqlPort& sql, std::string session_id) {
  // The id becomes a file name: it must not reach outside the threads directory.
  if (!is_safe_transcript_id(session_id))
    co_return std::unexpected("session id " + util::quote_debug(session_id) + " cannot name a transcript file");
  auto params = sql_params(session_id);
  auto rows = co_await query_rows(sql, "SELECT event FROM korvane_session_events WHERE session_id = ? ORDER BY seq",
                                  std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<json> events;
  events.reserve(rows->size());
  for (const Row& row : *rows)
    if (auto e = event_json(row)) events.push_back(std::move(*e));
  std::string markdown = render_transcript_markdown(session_id, events);
  std::string file = std::string(TRANSCRIPT_DIR) + "/" + session_id + ".md";
  // The modes are octal stat values that carry the file type as well as the permissions: 040755 is
  // a directory with rwxr-xr-x, 0100644 a regular file with rw-r--r--.
  if (auto r = co_await create_dir(sql, TRANSCRIPT_DIR, 040755, true); !r) co_return std::unexpected(std::move(r.error()));
  // The store takes file content as Base64, as the bridge carries it.
  if (auto r = co_await write_file(sql, file, util::base64_encode(markdown), 0100644); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return file;
}

}  // namespace korvane::persistence
