// The engine's side of one running actor: the host table handed to the
// plug-in, the queue of engine events, the actor's database, and a record of
// everything the plug-in sent back (replies, broadcasts, log lines, the exit
// report), with the reference and ownership checks the engine relies on. A
// served instance hands replies and broadcasts on instead of keeping them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "actor_db.hpp"
#include "brelt/actor_abi.h"
#include "host_buffers.hpp"

namespace korvane::devhost {

class Completer;
struct PluginExports;

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct Reply;
struct Broadcast;

// Where a served instance hands what the plug-in sends, from the plug-in's
// threads (no lock of the instance held). Such an instance runs for long:
// it keeps no reply, broadcast or slot call, only its last log lines.
struct Delivery {
  std::function<void(Reply)> reply;
  std::function<void(Broadcast)> broadcast;
  std::function<void(std::uint32_t status)> exit;  // the exit report
  // A line of the engine's log (kept too); none: kept only.
  std::function<void(std::uint32_t level, std::string_view text)> log{};
};

struct ActorOptions {
  bool needs_migration = true;
  // When set, db_exec fails with this text instead of running the script.
  std::optional<std::string> fail_db_exec;
  std::optional<Delivery> deliver{};  // served: hand on instead of keeping
};

struct Reply {
  std::uint64_t id = 0;
  bool ok = false;
  SharedBytes bytes;
  std::string text() const { return as_text(bytes); }
};

struct Broadcast {
  std::string name;
  Bytes payload;
};

struct LogLine {
  std::uint32_t level = 0;
  std::string text;
};

// A snapshot of what the plug-in did through this instance's table.
struct Records {
  std::vector<std::string> calls;  // slot names in call order
  std::vector<Reply> replies;
  std::vector<Broadcast> broadcasts;
  std::vector<LogLine> logs;  // served: the last served_log_lines only
  std::vector<std::uint32_t> exits;  // statuses of every exit report
  std::uint64_t retains = 0;
  std::uint64_t releases = 0;
  std::vector<std::string> faults;
};

class HostInstance {
 public:
  HostInstance(const PluginExports& exports, Completer& completer, std::string actor_id,
               std::unique_ptr<ActorDb> db, ActorOptions options);
  ~HostInstance();
  HostInstance(const HostInstance&) = delete;
  HostInstance& operator=(const HostInstance&) = delete;

  const std::string& actor_id() const { return actor_id_; }
  const HostApi& table() const { return table_; }
  void start(BreltActorFactory* factory);  // brelt_actor_run

  // Engine events, answered to next_event in order.
  void push_raw_event(Bytes event);
  void push_event(std::uint32_t kind, std::uint64_t request_id, std::span<const std::uint8_t> payload = {});
  void push_action(std::uint64_t request_id, std::string_view name, std::span<const std::uint8_t> cbor_args);
  // The next next_event fails with this status (the end of the stream).
  void push_failure(std::uint32_t status = BRELT_STATUS_FAILED, std::string_view message = "event stream ended");

  void cancel();
  void grace_deadline();
  void free_instance();

  Records records() const;
  // Bounded waits on the record; false on time-out.
  bool wait_for(const std::function<bool(const Records&)>& done, Millis timeout = 10s) const;
  std::optional<Reply> wait_reply(std::uint64_t request_id, Millis timeout = 10s) const;
  std::optional<std::uint32_t> wait_exit(Millis timeout = 10s) const;
  bool wait_event_request(Millis timeout = 10s) const;  // a next_event is outstanding
  // The broadcasts from index `from` on, waiting (bounded) until there is at
  // least one or the instance has reported its end.
  std::vector<Broadcast> broadcasts_from(std::size_t from, Millis timeout) const;
  bool event_request_pending() const;

  bool served() const { return options_.deliver.has_value(); }
  // Ended and out of the plug-in's hands: exit reported, no reference, SQL
  // call or event request left, no exit report being handed on. Nothing
  // reaches the instance any more; it may be destroyed.
  bool finished() const;

  // Problems seen so far: faults, an unbalanced reference count, not exactly
  // one exit report. Call once the instance has ended.
  std::vector<std::string> check() const;

  // Completes an outstanding next_event with a failure (the instance ended).
  void fail_pending_event();

 private:
  struct Pending {
    brelt_complete_fn complete;
    void* done;
  };
  struct QueuedEvent {
    std::uint32_t status;
    Bytes bytes;
  };

  static HostInstance& of(void* ctx) { return *static_cast<HostInstance*>(ctx); }
  void record_call(const char* slot);
  void record_call_locked(const char* slot);  // mu_ held
  // Records an SQL slot's call and counts its statement as pending, under one lock.
  void begin_sql(const char* slot);
  void note_fault(std::string fault);
  void answer(Pending pending, std::uint32_t status, Bytes bytes, bool wait_random);
  void deliver_locked(std::unique_lock<std::mutex>& lock, bool in_slot);

  static void* slot_retain(void* ctx);
  static void slot_release(void* ctx);
  static void slot_db_exec(void* ctx, const OwnedBuf* sql, brelt_complete_fn complete, void* done);
  static void slot_db_query(void* ctx, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete,
                            void* done);
  static void slot_db_run(void* ctx, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete,
                          void* done);
  static std::int32_t slot_needs_migration(void* ctx);
  static void slot_next_event(void* ctx, brelt_complete_fn complete, void* done);
  static void slot_reply_ok(void* ctx, std::uint64_t request_id, const OwnedBuf* buf);
  static void slot_reply_err(void* ctx, std::uint64_t request_id, const OwnedBuf* buf);
  static std::int32_t slot_ready(void* ctx, std::uint32_t a, std::uint32_t b, const void* reserved);
  static void slot_broadcast(void* ctx, const OwnedBuf* name, const OwnedBuf* payload);
  static void slot_log(void* ctx, std::uint32_t level, const std::uint8_t* text, std::uint64_t len);
  static void on_exit(void* user, const SendResult* result);

  void db_stmt(const char* slot, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete, void* done,
               bool want_rows);
  void reply(bool ok, std::uint64_t request_id, const OwnedBuf* buf);

  const PluginExports& exports_;
  Completer& completer_;
  const std::string actor_id_;
  const std::unique_ptr<ActorDb> db_;
  const ActorOptions options_;
  HostApi table_{};
  BreltActorInstance* instance_ = nullptr;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Only the destructor waits for SQL calls: their answers change nothing
  // that the record's waiters look at.
  std::condition_variable sql_idle_;
  // wait_reply's own: woken by replies only, not by every slot call.
  mutable std::condition_variable replied_;
  std::int64_t refs_ = 0;
  std::deque<QueuedEvent> events_;
  std::optional<Pending> pending_event_;
  std::size_t pending_sql_ = 0;
  bool reporting_exit_ = false;
  Records rec_;
  std::unordered_set<std::uint64_t> answered_;  // ids in rec_.replies
};

inline constexpr std::size_t served_log_lines = 64;

// Calls of host slots 8 to 36 (never to be called), process-wide.
std::uint64_t trapped_slot_calls();

}  // namespace korvane::devhost
