// The interactive shells of one VM: the options of a new shell, each live
// shell's channels by shell id, and the log of the last shell exits.
// Header-only so that the client core can hold them without linking the
// process library.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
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
#include "runtime/watch.hpp"

namespace korvane::client {

inline constexpr std::size_t SHELL_OUTPUT_CAPACITY = 1024;
inline constexpr std::size_t EXITED_SHELLS_LIMIT = 2048;

struct OpenShellOptions {
  std::vector<std::string> args;
  std::optional<std::string> command;  // none: "sh"
  std::optional<std::string> cwd;      // none: the sidecar's choice
  std::map<std::string, std::string> env;
  OutputCallback output_callback;  // standard error only; the actor sets none
  std::optional<std::uint16_t> cols, rows;
};

class ShellWireQueue;

struct ShellEntry {
  ShellEntry(rt::BroadcastSender<Chunk> out, rt::BroadcastSender<Chunk> err, std::string wire_id,
             rt::WatchReceiver<bool> gate, rt::WatchReceiver<std::optional<std::int32_t>> exit,
             std::shared_ptr<ShellWireQueue> queue)
      : stdout_tx(std::move(out)),
        stderr_tx(std::move(err)),
        wire_process_id(std::move(wire_id)),
        spawn_gate(std::move(gate)),
        exit_code(std::move(exit)),
        wire_queue(std::move(queue)) {}

  rt::BroadcastSender<Chunk> stdout_tx;
  rt::BroadcastSender<Chunk> stderr_tx;
  std::string wire_process_id;
  rt::WatchReceiver<bool> spawn_gate;  // true once the start request is answered
  rt::WatchReceiver<std::optional<std::int32_t>> exit_code;
  std::atomic<std::uint32_t> pid{0};  // the guest pid, once the start reply gives one
  // Writes, resizes and closes, sent in the order they were made once the
  // shell has started.
  std::shared_ptr<ShellWireQueue> wire_queue;
};

using ShellEntryPtr = std::shared_ptr<ShellEntry>;

// Readers copy an entry's pointer out and drop the lock before they wait.
class ShellTable {
 public:
  void insert(const std::string& id, ShellEntryPtr entry) {
    std::lock_guard lock(mutex_);
    map_[id] = std::move(entry);
  }
  ShellEntryPtr find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  ShellEntryPtr remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto node = map_.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ShellEntryPtr> map_;
};

// (shell id, exit code) of the last EXITED_SHELLS_LIMIT exits, oldest first.
class ExitedShells {
 public:
  void record(std::string id, std::int32_t code) {
    std::lock_guard lock(mutex_);
    log_.emplace_back(std::move(id), code);
    while (log_.size() > EXITED_SHELLS_LIMIT) log_.pop_front();
  }
  // The newest code recorded for the id.
  std::optional<std::int32_t> find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (auto it = log_.rbegin(); it != log_.rend(); ++it)
      if (it->first == id) return it->second;
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::int32_t>> log_;
};

}  // namespace korvane::client
