// Test helpers for leak checks: open descriptors of this process and whether
// a pid still exists (as a process or a zombie).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/block_on.hpp"

namespace korvane::transport {

inline int open_fd_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count - 1;  // the listing's own descriptor
}

// Polls (the kernel offers no event for these), bounded.
using korvane::testing::eventually;

// Gone means reaped too: kill(pid, 0) succeeds on a zombie.
inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limit);
}

// Remembers the descriptor count at construction.
struct FdCensus {
  int before = open_fd_count();
  bool settles() const {
    return eventually([&] { return open_fd_count() <= before; });
  }
};

}  // namespace korvane::transport
