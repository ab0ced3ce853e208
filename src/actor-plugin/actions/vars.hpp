// The action layer's live state of one actor between actions: handles of the
// background tasks that actions start, and the map of live session ids. Only
// the worker's task touches it, so it takes no lock.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/task.hpp"

namespace korvane::plugin::actions {

using TaskHandle = rt::Task<void>;

class Vars {
 public:
  std::unordered_map<std::string, std::string> live_session_ids;
  std::unordered_map<std::string, TaskHandle> session_pumps;
  std::unordered_map<std::string, TaskHandle> permission_pumps;
  std::vector<TaskHandle> tasks;
  std::optional<TaskHandle> cron_event_pump;

  Vars() = default;
  Vars(const Vars&) = delete;
  Vars& operator=(const Vars&) = delete;
  Vars(Vars&&) = default;
  Vars& operator=(Vars&&) = default;

  // The live id recorded for an external session id, else the id itself.
  std::string live_id(const std::string& external_id) const;

  // Aborts every tracked task and empties every field; does not wait.
  void clear();
  bool empty() const;
};

}  // namespace korvane::plugin::actions
