// What outlives an agent session's VM: one row per session in
// korvane_sessions, one row per recorded event in korvane_session_events
// (seq 0, 1, ... per session), and the session's transcript rendered as
// Markdown into the file store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "actor-plugin/persistence/sql.hpp"

namespace korvane::persistence {

inline constexpr std::string_view TRANSCRIPT_DIR = "/root/.korvane/threads";

struct SessionRecord {
  std::string session_id;
  std::string agent_type;
  std::string capabilities;  // JSON text, "{}" when unknown
  std::optional<std::string> agent_info;
  std::int64_t created_at = 0;
};

struct SessionEventRow {
  std::string session_id;
  std::int64_t seq = 0;
  nlohmann::json event;
  std::int64_t created_at = 0;
};

struct SessionListRow {
  std::string session_id;
  std::string agent_type;
  std::int64_t created_at = 0;
};

boost::asio::awaitable<Result<void>> insert_session(SqlPort& sql, SessionRecord record);
boost::asio::awaitable<Result<bool>> session_exists(SqlPort& sql, std::string session_id);
// The agent type of a recorded session, or none without a row.
boost::asio::awaitable<Result<std::optional<std::string>>> session_agent_type(SqlPort& sql, std::string session_id);
// Every session, oldest first.
boost::asio::awaitable<Result<std::vector<SessionListRow>>> list_sessions(SqlPort& sql);

// The sessions' event logs of one actor's database: per session, the lock
// its appends take one at a time (so two writers never share a seq) and the
// next seq, read once with MAX(seq) and then kept, so that an append is one
// statement. Every append and delete of that database goes through it.
class SessionLog {
 public:
  struct Slot;
  // The session's slot, made on first use.
  std::shared_ptr<Slot> slot(const std::string& session_id);
  // Forgets the slot when it is still `slot` (after its rows were deleted).
  void forget(const std::string& session_id, const std::shared_ptr<Slot>& slot);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

// The session's events, then its row.
boost::asio::awaitable<Result<void>> delete_session(SqlPort& sql, SessionLog& log, std::string session_id);

// Appends one event under the session's next seq.
boost::asio::awaitable<Result<void>> insert_session_event(SqlPort& sql, SessionLog& log, std::string session_id,
                                                          std::string event);
// The session's events in seq order; events that are not valid JSON are left out.
boost::asio::awaitable<Result<std::vector<SessionEventRow>>> session_events(SqlPort& sql, std::string session_id);

std::string render_transcript_markdown(std::string_view session_id, const std::vector<nlohmann::json>& events);
// Whether an id can name a transcript file: one path segment, not "." or "..".
bool is_safe_transcript_id(std::string_view session_id);
// Writes the session's transcript to TRANSCRIPT_DIR/<id>.md and returns that path.
boost::asio::awaitable<Result<std::string>> reconstruct_transcript_to_file(SqlPort& sql, std::string session_id);

}  // namespace korvane::persistence
