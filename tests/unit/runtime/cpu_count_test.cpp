/*
 * Tests how the number of usable CPUs is derived from the affinity mask, the cgroup quota and the
 * hardware thread count. A table of cases feeds usable_cpus with in-memory files in place of /proc
 * and /sys, so the results do not depend on the machine. A last test uses the real machine and
 * therefore checks relations, not fixed numbers.
 */
#include "runtime/cpu_count.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"

namespace korvane::rt {
namespace {

using Files = std::map<std::string, std::string>;

// The default of 64 hardware threads is larger than any mask in the table, so a result of 64 shows
// that the fallback was used.
CpuSources fake(std::optional<unsigned> mask, Files files, unsigned hardware = 64) {
  return CpuSources{[mask] { return mask; },
                    [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
                      auto it = files.find(path);
                      // A path absent from the map reads as a file that does not exist.
                      if (it == files.end()) return std::nullopt;
                      return it->second;
                    },
                    hardware};
}

// In a mountinfo line the fourth field is the root within the file system and the fifth the mount
// point. Here the root is /, so cgroup /app is found at /sys/fs/cgroup/app.
const std::string v2_mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// This machine's kind of layout: v1 controllers, an empty v2 hierarchy beside them.
const std::string hybrid_mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(UsableCpus, AffinityMaskAndCgroupQuota) {
  struct Case {
    const char* name;
    // Empty stands for a mask that could not be read.
    std::optional<unsigned> mask;
    Files files;
    // The smaller of the mask and the quota divided by the period, rounded up: 250000 over 100000
    // gives 3, and 5000 over 100000 gives 1.
    unsigned want;
  };
  // With nested cgroups the tightest quota counts: 8 on the leaf, none on its parent and 2 above
  // give 2. When a mount is rooted at /docker/abc, that prefix is dropped from the cgroup path, so
  // the files sit directly in the mount point; 150000 over 100000 gives 2. Mountinfo writes a
  // space as \040, which must be decoded before the path is opened. A period of zero must count as
  // no quota, not be divided by.
  const Case cases[] = {
      {"no cgroup files: the mask", 7, {}, 7},
      {"mask unreadable: the hardware threads", std::nullopt, {}, 64},
      {"v2 without quota", 15,
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       15},
      {"v2 quota rounds up", 15,
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/app/cpu.max", "250000 100000\n"}},
       3},
      {"v2 quota below one CPU", 15,
       {{"/proc/self/cgroup", "0::/app\n"}, {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/app/cpu.max", "5000 100000\n"}},
       1},
      {"v2: an ancestor's quota binds", 15,
       {{"/proc/self/cgroup", "0::/a/b/c\n"}, {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/a/b/c/cpu.max", "800000 100000\n"}, {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2},
      {"the mask binds below the quota", 2,
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/cpu.max", "800000 100000\n"}},
       2},
      {"v1 quota in a hybrid layout", 15,
       {{"/proc/self/cgroup", "4:memory:/m\n2:cpu,cpuacct:/job\n0::/\n"},
        {"/proc/self/mountinfo", hybrid_mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "700000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       7},
      {"v1 without quota (-1)", 15,
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/job\n"}, {"/proc/self/mountinfo", hybrid_mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       15},
      {"v1 mount rooted at the container's cgroup", 15,
       {{"/proc/self/cgroup", "3:cpu:/docker/abc\n"},
        {"/proc/self/mountinfo", "50 40 0:50 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       2},
      {"a mount point with an escaped space", 15,
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", "30 25 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"/cg root/app/cpu.max", "400000 100000\n"}},
       4},
      {"garbage in the files is ignored", 15,
       {{"/proc/self/cgroup", "nonsense\n0::/app\n::\n"}, {"/proc/self/mountinfo", "junk\n" + v2_mount},
        {"/sys/fs/cgroup/app/cpu.max", "lots 0\n"}, {"/sys/fs/cgroup/cpu.max", "100000 0"}},
       15},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_cpus(fake(c.mask, c.files)), c.want) << c.name;
}

TEST(UsableCpus, TheDefaultRuntimeStartsThatMany) {
  Runtime runtime;
  EXPECT_EQ(runtime.thread_count(), usable_cpus());
  // The mask and quota can lower the count but not raise it above the hardware threads.
  // hardware_concurrency may return 0 when unknown, hence the floor of 1.
  EXPECT_LE(usable_cpus(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace korvane::rt
