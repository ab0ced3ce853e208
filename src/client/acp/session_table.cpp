#include "client/acp/session_table.hpp"

namespace korvane::client {

namespace {
// A sender whose first receiver is dropped at once: subscribers obtain
// theirs from the sender.
template <class T>
rt::BroadcastSender<T> channel(std::size_t capacity) {
  return rt::broadcast<T>(capacity).first;
}
}  // namespace

SessionEntry::SessionEntry(std::string type)
    : agent_type(std::move(type)),
      events(channel<JsonRpcNotification>(SESSION_EVENT_CAPACITY)),
      permission_requests(channel<PermissionRequest>(SESSION_PERMISSION_CAPACITY)),
      agent_exits(channel<AgentExitEvent>(SESSION_AGENT_EXIT_CAPACITY)) {}

bool SessionMap::insert(std::string id, std::unique_ptr<SessionEntry> entry) {
  Shard& shard = shard_of(id);
  std::unique_lock lock(shard.mutex);
  auto [it, inserted] = shard.entries.try_emplace(std::move(id), std::move(entry));
  if (!inserted) {
    lock.unlock();
    entry.reset();
  }
  return inserted;
}

std::unique_ptr<SessionEntry> SessionMap::remove(std::string_view id) {
  Shard& shard = shard_of(id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.entries.find(id);
  if (it == shard.entries.end()) return nullptr;
  auto entry = std::move(it->second);
  shard.entries.erase(it);
  return entry;
}

std::vector<SessionInfo> SessionMap::list() const {
  std::vector<SessionInfo> out;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [id, entry] : shard.entries) out.push_back({id, entry->agent_type});
  }
  return out;
}

}  // namespace korvane::client
