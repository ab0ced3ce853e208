// The process table of one VM: every tracked process by client pid, with
// the channels its wire task feeds. Header-only so that the client core's
// shutdown can drain it without linking the process library.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/core/byte_stream.hpp"
#include "client/processes/process_types.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace korvane::client {

inline constexpr std::size_t MAX_TRACKED_PROCESSES = 1024;
inline constexpr std::size_t PROCESS_OUTPUT_CAPACITY = 1024;

class ProcessWireQueue;

struct ProcessEntry {
  std::string command;
  std::vector<std::string> args;
  std::string wire_process_id;
  rt::BroadcastSender<Chunk> stdout_tx;
  rt::BroadcastSender<Chunk> stderr_tx;
  rt::WatchSender<std::optional<ProcessExit>> exit;
  rt::WatchSender<std::optional<std::uint32_t>> guest_pid;
  std::vector<rt::Task<void>> output_tasks;
  std::int64_t started_at = 0;
  // Standard-input writes, the close and signals, sent one after the other
  // once the start request has been answered.
  std::shared_ptr<ProcessWireQueue> wire_queue;
};

using ProcessEntryPtr = std::shared_ptr<ProcessEntry>;

// Readers copy an entry's pointer out and drop it before they wait, so a
// removed entry's senders go when the wire task's do.
class ProcessTable {
 public:
  // False (and the table unchanged) when the pid is taken.
  bool insert(std::uint32_t pid, ProcessEntryPtr entry) {
    std::lock_guard lock(mutex_);
    return map_.try_emplace(pid, std::move(entry)).second;
  }
  ProcessEntryPtr find(std::uint32_t pid) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(pid);
    return it == map_.end() ? nullptr : it->second;
  }
  ProcessEntryPtr remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto node = map_.extract(pid);
    return node ? std::move(node.mapped()) : nullptr;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  // The entries in the table's own order.
  std::vector<std::pair<std::uint32_t, ProcessEntryPtr>> entries() const {
    std::lock_guard lock(mutex_);
    return {map_.begin(), map_.end()};
  }
  // Empties the table and hands back every entry's output-callback tasks.
  std::vector<rt::Task<void>> take_all_output_tasks() {
    std::unordered_map<std::uint32_t, ProcessEntryPtr> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(map_);
    }
    std::vector<rt::Task<void>> tasks;
    for (auto& [pid, entry] : all)
      for (auto& task : entry->output_tasks) tasks.push_back(std::move(task));
    return tasks;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, ProcessEntryPtr> map_;
};

namespace process {
// At shutdown: every entry leaves the table, exited or not, and the tasks
// feeding output callbacks are aborted. A wire task still running keeps its
// own senders, so a waiter that subscribed before still gets the exit.
inline void drain_process_output_tasks(ProcessTable& table) {
  for (auto& task : table.take_all_output_tasks()) task.abort();
}
}  // namespace process

}  // namespace korvane::client
