// The action layer's live state of one actor between actions: handles of the
// background tasks that actions start, and the map of live session ids. Only
// the worker's task touches it, so it takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/persistence/session_records.hpp"
#include "runtime/task.hpp"

namespace korvane::plugin::actions {

using TaskHandle = rt::Task<void>;

// A request that a task answers later (sendPrompt, waitProcess, waitShell). Whoever
// claims it first answers it: the task with its result, or Vars::clear with
// an error before it aborts the task, so no request is left unanswered.
class DeferredReply {
 public:
  DeferredReply(HostCtx ctx, std::uint64_t request_id) : ctx_(std::move(ctx)), request_id_(request_id) {}
  // True for the one caller that may answer.
  bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  const HostCtx& ctx() const { return ctx_; }
  std::uint64_t request_id() const { return request_id_; }

 private:
  HostCtx ctx_;
  std::uint64_t request_id_;
  std::atomic<bool> claimed_{false};
};

inline constexpr std::string_view DEFERRED_REPLY_SHUT_DOWN = "korvane vm shut down before the reply";

// The deferred replies still to go out, each with the task that answers it.
// An entry leaves as soon as its task has answered (its host context copy and
// task handle with it), so a long-lived VM does not grow with every prompt
// or wait. The reply tasks remove their own entries, hence the lock.
class DeferredReplies {
 public:
  DeferredReplies() : st_(std::make_shared<State>()) {}
  DeferredReplies(DeferredReplies&& o) noexcept : st_(std::exchange(o.st_, std::make_shared<State>())) {}
  DeferredReplies& operator=(DeferredReplies&& o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }

  // Runs `body`, which answers `reply`, as a task on the current executor.
  void start(std::shared_ptr<DeferredReply> reply, boost::asio::awaitable<void> body);
  // Answers every reply not answered yet with DEFERRED_REPLY_SHUT_DOWN, then
  // aborts every task; does not wait.
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<DeferredReply> reply;
    TaskHandle task;
  };
  struct State {
    mutable std::mutex mutex;
    std::uint64_t next_key = 0;
    std::unordered_map<std::uint64_t, Entry> entries;
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<State> st, std::uint64_t key,
                                          boost::asio::awaitable<void> body);
  std::shared_ptr<State> st_;
};

class Vars {
 public:
  std::unordered_map<std::string, std::string> live_session_ids;
  std::unordered_map<std::string, TaskHandle> session_pumps;
  std::unordered_map<std::string, TaskHandle> permission_pumps;
  std::vector<TaskHandle> tasks;
  std::optional<TaskHandle> cron_event_pump;
  // The deferred replies and their tasks (kept apart from `tasks`: they
  // leave once answered).
  DeferredReplies deferred_replies;
  // Outlives clear(): the recorded sessions stay in the database.
  std::shared_ptr<persistence::SessionLog> session_log = std::make_shared<persistence::SessionLog>();

  Vars() = default;
  Vars(const Vars&) = delete;
  Vars& operator=(const Vars&) = delete;
  Vars(Vars&&) = default;
  Vars& operator=(Vars&&) = default;

  // The live id recorded for an external session id, else the id itself.
  std::string live_id(const std::string& external_id) const;

  // Answers every unanswered deferred reply with DEFERRED_REPLY_SHUT_DOWN,
  // then aborts every tracked task and empties every field; does not wait.
  void clear();
  bool empty() const;
};

}  // namespace korvane::plugin::actions
