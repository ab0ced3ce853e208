#include "actor-plugin/actions/vars.hpp"

#include <utility>

namespace korvane::plugin::actions {

std::string Vars::live_id(const std::string& external_id) const {
  auto it = live_session_ids.find(external_id);
  return it == live_session_ids.end() ? external_id : it->second;
}

void Vars::clear() {
  for (auto& [_, task] : std::exchange(session_pumps, {})) task.abort();
  for (auto& [_, task] : std::exchange(permission_pumps, {})) task.abort();
  for (auto& task : std::exchange(tasks, {})) task.abort();
  if (auto pump = std::exchange(cron_event_pump, std::nullopt)) pump->abort();
  live_session_ids.clear();
}

bool Vars::empty() const {
  return live_session_ids.empty() && session_pumps.empty() && permission_pumps.empty() && tasks.empty() &&
         !cron_event_pump;
}

}  // namespace korvane::plugin::actions
