// The host-side ACP terminals of one VM: each terminal's retained output
// (bounded, trimmed from the front on a character boundary) and exit watch,
// by terminal id. Header-only so that the client record can hold the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/watch.hpp"

namespace korvane::client {

inline constexpr std::uint64_t ACP_TERMINAL_OUTPUT_LIMIT = 1048576;

struct AcpTerminalOutput {
  std::mutex mutex;
  std::string output;  // UTF-8, newest at the end
  std::uint64_t output_byte_limit = ACP_TERMINAL_OUTPUT_LIMIT;
  bool truncated = false;
  // Why the terminal has no real exit status (its start was refused, or its
  // connection was lost); set before the exit watch.
  std::optional<std::string> failure;
};

struct HostAcpTerminal {
  std::string shell_id;
  std::shared_ptr<AcpTerminalOutput> output;
  rt::WatchReceiver<std::optional<std::int32_t>> exit_status;
};

class AcpTerminalTable {
 public:
  // Keeps an entry already present; true when `terminal` went in.
  bool insert(const std::string& id, HostAcpTerminal terminal) {
    std::lock_guard lock(mutex_);
    return map_.try_emplace(id, std::move(terminal)).second;
  }
  std::optional<HostAcpTerminal> find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<HostAcpTerminal> remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto node = map_.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  }
  // Every terminal's shell id; the table is left empty.
  std::vector<std::string> take_all_shell_ids() {
    std::unordered_map<std::string, HostAcpTerminal> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(map_);
    }
    std::vector<std::string> ids;
    for (auto& [id, terminal] : taken) ids.push_back(terminal.shell_id);
    return ids;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, HostAcpTerminal> map_;
};

}  // namespace korvane::client
