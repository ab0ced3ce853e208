#include "actor-plugin/actions/vars.hpp"

#include <utility>

#include "actor-plugin/actions/args.hpp"

namespace korvane::plugin::actions {

std::string Vars::live_id(const std::string& external_id) const {
  auto it = live_session_ids.find(external_id);
  return it == live_session_ids.end() ? external_id : it->second;
}

void Vars::clear() {
  for (auto& reply : std::exchange(deferred_replies, {}))
    if (reply->claim()) reply_err(reply->ctx(), reply->request_id(), util::Error(std::string(DEFERRED_REPLY_SHUT_DOWN)));
  for (auto& [_, task] : std::exchange(session_pumps, {})) task.abort();
  for (auto& [_, task] : std::exchange(permission_pumps, {})) task.abort();
  for (auto& task : std::exchange(tasks, {})) task.abort();
  if (auto pump = std::exchange(cron_event_pump, std::nullopt)) pump->abort();
  live_session_ids.clear();
}

bool Vars::empty() const {
  return live_session_ids.empty() && session_pumps.empty() && permission_pumps.empty() && tasks.empty() &&
         !cron_event_pump && deferred_replies.empty();
}

}  // namespace korvane::plugin::actions
