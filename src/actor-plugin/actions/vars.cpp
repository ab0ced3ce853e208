#include "actor-plugin/actions/vars.hpp"

#include <utility>

#include "actor-plugin/actions/args.hpp"

namespace korvane::plugin::actions {

std::string Vars::live_id(const std::string& external_id) const {
  auto it = live_session_ids.find(external_id);
  return it == live_session_ids.end() ? external_id : it->second;
}

boost::asio::awaitable<void> DeferredReplies::run(std::shared_ptr<State> st, std::uint64_t key,
                                                  boost::asio::awaitable<void> body) {
  // Also when aborted: the entry is gone once the task is.
  struct Leave {
    State& st;
    std::uint64_t key;
    ~Leave() {
      std::optional<Entry> gone;
      std::lock_guard lock(st.mutex);
      if (auto node = st.entries.extract(key)) gone.emplace(std::move(node.mapped()));
    }
  } leave{*st, key};
  co_await std::move(body);
}

void DeferredReplies::start(std::shared_ptr<DeferredReply> reply, boost::asio::awaitable<void> body) {
  std::uint64_t key;
  {
    std::lock_guard lock(st_->mutex);
    key = st_->next_key++;
    st_->entries.emplace(key, Entry{std::move(reply), {}});
  }
  auto task = rt::spawn(rt::Executor::current(), run(st_, key, std::move(body)));
  std::lock_guard lock(st_->mutex);
  // A task that has already answered has taken its entry away.
  if (auto it = st_->entries.find(key); it != st_->entries.end()) it->second.task = std::move(task);
}

void DeferredReplies::clear() {
  std::unordered_map<std::uint64_t, Entry> taken;
  {
    std::lock_guard lock(st_->mutex);
    taken.swap(st_->entries);
  }
  for (auto& [_, entry] : taken) {
    if (entry.reply->claim())
      reply_err(entry.reply->ctx(), entry.reply->request_id(), util::Error(std::string(DEFERRED_REPLY_SHUT_DOWN)));
    entry.task.abort();
  }
}

std::size_t DeferredReplies::size() const {
  std::lock_guard lock(st_->mutex);
  return st_->entries.size();
}

void Vars::clear() {
  deferred_replies.clear();
  for (auto& [_, task] : std::exchange(session_pumps, {})) task.abort();
  for (auto& [_, task] : std::exchange(permission_pumps, {})) task.abort();
  for (auto& task : std::exchange(tasks, {})) task.abort();
  if (auto pump = std::exchange(cron_event_pump, std::nullopt)) pump->abort();
  live_session_ids.clear();
}

bool Vars::empty() const {
  return live_session_ids.empty() && session_pumps.empty() && permission_pumps.empty() && tasks.empty() &&
         !cron_event_pump && deferred_replies.size() == 0;
}

}  // namespace korvane::plugin::actions
