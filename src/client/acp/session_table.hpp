// The client's record of its VM's live agent sessions: one SessionEntry per
// session (cached state, the three event channels, permission waiters and
// pending calls) in a table of shards, each under a reader-writer lock.
// Lookups run their action under the shard's shared lock, so no entry leaves
// the table: removing it is what closes its channels and ends its waits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/acp/session_types.hpp"
#include "client/core/json_rpc.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace korvane::client {

inline constexpr std::size_t SESSION_EVENT_CAPACITY = 1024;
inline constexpr std::size_t SESSION_PERMISSION_CAPACITY = 64;
inline constexpr std::size_t SESSION_AGENT_EXIT_CAPACITY = 16;
inline constexpr std::size_t CLOSED_SESSION_RECORD_LIMIT = 2048;
inline constexpr std::string_view PENDING_METHOD_PREFIX = "__pending_method::";

// A value under a mutex of its own, held only to copy, patch or swap.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);  // the old value is released outside the lock
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The recorder's path beside a session's `events`: every notification, in
// order, queued until taken (never overrun), with how many were sent and how
// many the recorder has finished.
struct SessionLogFeed {
  rt::UnboundedSender<JsonRpcNotification> sender;
  std::uint64_t sent = 0;
  rt::WatchReceiver<std::uint64_t> finished;
};

struct SessionEntry {
  explicit SessionEntry(std::string agent_type);

  const std::string agent_type;
  Guarded<std::optional<SessionModeState>> modes;
  Guarded<std::vector<SessionConfigOption>> config_options;
  Guarded<std::optional<AgentCapabilities>> capabilities;
  Guarded<std::optional<AgentInfo>> agent_info;
  // "__pending_method::<id>" keys of pending calls, and config overrides.
  Guarded<std::map<std::string, std::string>> string_cache;
  rt::BroadcastSender<JsonRpcNotification> events;
  rt::BroadcastSender<PermissionRequest> permission_requests;
  rt::BroadcastSender<AgentExitEvent> agent_exits;
  Guarded<std::unordered_map<std::string, rt::OneshotSender<PermissionReply>>> permission_waiters;
  Guarded<std::unordered_map<std::int64_t, rt::OneshotSender<JsonRpcResponse>>> pending_calls;
  // Serialises the admission of calls (count, then insert); guards no data.
  std::mutex pending_lock;
  // None until a recorder opens it; a new recorder replaces the old.
  Guarded<std::optional<SessionLogFeed>> log_feed;
  // One per running prompt: its agent text must not lose the chunks a lagging
  // broadcast reader would skip. A prompt's feed goes when its receiver does.
  Guarded<std::vector<rt::UnboundedSender<JsonRpcNotification>>> prompt_feeds;
  // False once the agent's process has exited and will not be restarted.
  std::atomic<bool> agent_alive{true};
};

class SessionMap {
 public:
  // Runs `action(entry)` under the shard's shared lock. Returns whether the
  // id was found (void actions) or the action's result, none when absent.
  template <class F>
  auto with(std::string_view id, F&& action) const {
    using R = std::invoke_result_t<F, SessionEntry&>;
    const Shard& shard = shard_of(id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(id);
    if constexpr (std::is_void_v<R>) {
      if (it == shard.entries.end()) return false;
      std::forward<F>(action)(*it->second);
      return true;
    } else {
      if (it == shard.entries.end()) return std::optional<R>{};
      return std::optional<R>(std::forward<F>(action)(*it->second));
    }
  }
  bool contains(std::string_view id) const {
    return with(id, [](SessionEntry&) {});
  }
  // Keeps an entry already live under the id; false then (`entry` is dropped).
  bool insert(std::string id, std::unique_ptr<SessionEntry> entry);
  // The removed entry, for the caller to drop outside the lock.
  std::unique_ptr<SessionEntry> remove(std::string_view id);
  std::vector<SessionInfo> list() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<SessionEntry>, Hash, std::equal_to<>> entries;
  };
  static constexpr std::size_t kShards = 16;
  const Shard& shard_of(std::string_view id) const { return shards_[Hash{}(id) % kShards]; }
  Shard& shard_of(std::string_view id) { return shards_[Hash{}(id) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace korvane::client
