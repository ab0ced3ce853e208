// How many CPUs this process may run on: its affinity mask, bounded by the
// CPU quota of its cgroup (v1 or v2, each ancestor's too). The default
// runtime starts that many workers, not one per hardware thread: a process
// confined to a few CPUs would only wake threads that wait for one.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvane::rt {

// Where the figures come from; tests give their own.
struct CpuSources {
  // CPUs in the affinity mask; none when it cannot be read.
  std::function<std::optional<unsigned>()> affinity;
  // A whole file (/proc/self/..., /sys/fs/cgroup/...); none when unreadable.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  // Used when the affinity mask cannot be read.
  unsigned hardware_threads = 1;
};

CpuSources system_cpu_sources();

// The CPUs a cgroup quota allows (rounded up), the smallest along the
// process's cgroup and its ancestors; none without a quota.
std::optional<unsigned> cgroup_cpu_limit(const CpuSources& sources);

// The affinity mask's count, bounded by the quota; at least 1.
unsigned usable_cpus(const CpuSources& sources);
unsigned usable_cpus();

}  // namespace korvane::rt
