// The action layer's live state of one actor between actions: handles of the
// background tasks that actions start, and the map of live session ids. Only
// the worker's task touches it, so it takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "actor-plugin/host_ctx.hpp"
#include "runtime/task.hpp"

namespace korvane::plugin::actions {

using TaskHandle = rt::Task<void>;

// A request that a task answers later (waitProcess, waitShell). Whoever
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

class Vars {
 public:
  std::unordered_map<std::string, std::string> live_session_ids;
  std::unordered_map<std::string, TaskHandle> session_pumps;
  std::unordered_map<std::string, TaskHandle> permission_pumps;
  std::vector<TaskHandle> tasks;
  std::optional<TaskHandle> cron_event_pump;
  // The requests of the reply tasks on `tasks`, answered by clear() when
  // their task has not.
  std::vector<std::shared_ptr<DeferredReply>> deferred_replies;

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
