// The process-wide registries through which the handlers of sidecar-to-host
// requests find their VM: VM records and JS bridge handlers by session key
// (a concern keeps registries of its own the same way). VM keys pair the VM id with its connection id, so a request
// scoped to one connection never reaches a VM of another.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/config/config_services.hpp"

namespace korvane::client {

struct KorvaneInner;

// A map safe for concurrent use whose values are handles copied out on
// lookup, so no lock is held while a request is served.
template <class V>
class ConcurrentRegistry {
 public:
  // Keeps an entry already present; true when `value` went in.
  bool insert(std::string key, V value) {
    std::lock_guard lock(mutex_);
    return map_.try_emplace(std::move(key), std::move(value)).second;
  }
  void remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    map_.erase(key);
  }
  std::optional<V> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const std::string& key) const { return find(key).has_value(); }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, V> map_;
};

// connection id, NUL, VM id.
std::string vm_registry_key(std::string_view connection_id, std::string_view vm_id);

ConcurrentRegistry<std::weak_ptr<KorvaneInner>>& vm_records();
ConcurrentRegistry<std::shared_ptr<JsBridgeCallback>>& session_js_bridge_callbacks();

}  // namespace korvane::client
