// This machine's processes as /proc shows them, for tests that look for the
// processes they started. Other tests run beside them: a process may end
// between the listing and the read of its files, and is then left out.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

// A file of /proc whole, or nothing when it cannot be read (its process ended).
inline std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  std::string comm;  // as the kernel shortens it
  std::string exe;   // the executable's path, where this process may read it
};

// Every process still there when its files are read.
inline std::vector<ProcEntry> proc_table() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = "/proc/" + std::string(e->d_name);
    auto stat = read_proc_file(base + "/stat");
    if (!stat) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat->size()) continue;
    ProcEntry p;
    p.pid = static_cast<pid_t>(pid);
    p.comm = stat->substr(open + 1, close - open - 1);
    p.state = (*stat)[close + 2];
    p.ppid = static_cast<pid_t>(std::strtol(stat->c_str() + close + 3, nullptr, 10));
    char exe[4096];
    const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe);
    if (n > 0) p.exe.assign(exe, static_cast<std::size_t>(n));
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  return out;
}

// The processes whose chain of parents reaches `root` (not `root` itself).
inline std::vector<pid_t> proc_descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& p : proc_table()) parent[p.pid] = p.ppid;
  std::vector<pid_t> out;
  // Bounded: pids reused while the table was read may make a loop of it.
  for (auto [pid, ppid] : parent)
    for (pid_t at = ppid, steps = 0; at > 1 && steps < 256; at = parent.contains(at) ? parent[at] : 0, ++steps)
      if (at == root) {
        out.push_back(pid);
        break;
      }
  return out;
}

}  // namespace korvane::testing
