/*
 * Works out a CPU count from three sources: the scheduler's affinity mask, the cgroup quota files
 * and the hardware thread count. For the quota, each line of /proc/self/cgroup that governs CPU is
 * matched to a mount in /proc/self/mountinfo, and the directories from the process's cgroup up to
 * that mount are read for limits, keeping the smallest. Input that is missing or malformed counts
 * as no limit. System access goes through CpuSources, so the parsing works on whatever text the
 * callbacks supply.
 */
#include "runtime/cpu_count.hpp"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::rt {
namespace {

// Keeps empty parts, so "a,,b" gives three and an empty string gives one. The parts are views into
// the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The whole trimmed text must be a number in range: "100000\n" gives 100000, while "max", "12x"
// and an overflowing value give none.
std::optional<std::int64_t> to_int(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> cpus_of(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, so a partial CPU counts as one: quota 150000 with period 100000 gives 249999 /
  // 100000 = 2.
  return static_cast<unsigned>(std::max<std::int64_t>(1, (quota + period - 1) / period));
}

// Mount points and roots escape spaces and the like as \ooo.
std::string unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash, otherwise it is copied as it stands. "\040"
    // becomes 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Mount {
  std::string root;   // the part of the hierarchy it shows
  std::string point;  // where
};

// The cgroup (v1 with the cpu controller, or v2) mount that shows `path`.
std::optional<Mount> find_mount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // The number of optional fields before the separator varies, so each side is split on its own
    // and indexed from its start.
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto left = split(line.substr(0, dash), ' ');
    auto right = split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (v2) {
      if (right[0] != "cgroup2") continue;
    } else {
      // Whole options are compared, so "cpuset" or "cpuacct" does not pass for "cpu".
      auto opts = split(trim(right[2]), ',');
      if (right[0] != "cgroup" || std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
    }
    return Mount{unescape(left[3]), unescape(left[4])};
  }
  return std::nullopt;
}

// The quota in force for `path` (relative to its hierarchy's root) under
// `mount`: the smallest of its directory and every ancestor's up to the mount.
template <class ReadLimit>
std::optional<unsigned> walk(const Mount& mount, std::string path, ReadLimit&& read_limit) {
  // The path below the mount point: with root "/a", path "/a/b" leaves "/b". The slash added in
  // the comparison keeps "/ab" from matching "/a".
  std::string rel;
  if (mount.root == "/") {
    rel = path;
  } else if (path == mount.root || path.starts_with(mount.root + "/")) {
    rel = path.substr(mount.root.size());
  } else {
    return std::nullopt;  // not visible under this mount
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::optional<unsigned> best;
  for (;;) {
    if (auto n = read_limit(mount.point + rel); n && (!best || *n < *best)) best = n;
    if (rel.empty()) return best;
    // Drops the last component, so "/a/b" is followed by "/a" and then by the empty string, the
    // mount point itself, where the loop ends. This relies on `rel` starting with a slash whenever
    // it is not empty.
    rel.erase(rel.rfind('/'));
  }
}

std::optional<unsigned> affinity_count() {
  // The kernel answers EINVAL when the buffer is smaller than its own mask, so the size doubles
  // from 1024 up to 65536 CPUs. Any other error ends the search.
  for (int cpus = 1024; cpus <= 1 << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int r = sched_getaffinity(0, size, set);
    const int n = r == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (r == 0) return n > 0 ? std::optional<unsigned>(static_cast<unsigned>(n)) : std::nullopt;
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

}  // namespace

CpuSources system_cpu_sources() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of 1.
  return CpuSources{&affinity_count, &read_whole, std::max(1u, std::thread::hardware_concurrency())};
}

std::optional<unsigned> cgroup_cpu_limit(const CpuSources& sources) {
  auto cgroups = sources.read_file("/proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  std::optional<std::string> mountinfo;
  std::optional<unsigned> best;
  auto take = [&](std::optional<unsigned> n) {
    if (n && (!best || *n < *best)) best = n;
  };
  for (std::string_view line : split(*cgroups, '\n')) {
    // id:controllers:path, the path itself may hold ':'.
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(trim(line.substr(second + 1)));
    // The v2 entry has the form "0::/path", with no controllers listed; v1 entries name theirs and
    // matter here only if "cpu" is among them.
    const bool v2 = id == "0" && controllers.empty();
    if (!v2) {
      auto list = split(controllers, ',');
      if (std::find(list.begin(), list.end(), "cpu") == list.end()) continue;
    }
    // Read once, at the first line that needs it, and reused for later lines.
    if (!mountinfo && !(mountinfo = sources.read_file("/proc/self/mountinfo"))) return std::nullopt;
    auto mount = find_mount(*mountinfo, v2);
    if (!mount) continue;
    if (v2) {
      take(walk(*mount, path, [&](const std::string& dir) -> std::optional<unsigned> {
        auto max = sources.read_file(dir + "/cpu.max");
        if (!max) return std::nullopt;
        auto fields = split(trim(*max), ' ');
        // "max 100000" means no limit at this level; "200000 100000" allows 2 CPUs.
        if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
        auto quota = to_int(fields[0]), period = to_int(fields[1]);
        if (!quota || !period) return std::nullopt;
        return cpus_of(*quota, *period);
      }));
    } else {
      take(walk(*mount, path, [&](const std::string& dir) -> std::optional<unsigned> {
        auto quota_text = sources.read_file(dir + "/cpu.cfs_quota_us");
        if (!quota_text) return std::nullopt;
        auto quota = to_int(*quota_text);
        if (!quota || *quota <= 0) return std::nullopt;  // -1: no quota
        auto period_text = sources.read_file(dir + "/cpu.cfs_period_us");
        auto period = period_text ? to_int(*period_text) : std::nullopt;
        if (!period) return std::nullopt;
        return cpus_of(*quota, *period);
      }));
    }
  }
  return best;
}

// A readable mask replaces the hardware count, and the quota can then only lower the result: a
// mask of 8 with a quota of 2 gives 2. Either callback may be empty, which skips its step.
unsigned usable_cpus(const CpuSources& sources) {
  unsigned n = std::max(1u, sources.hardware_threads);
  if (sources.affinity)
    if (auto mask = sources.affinity(); mask && *mask > 0) n = *mask;
  if (sources.read_file)
    if (auto quota = cgroup_cpu_limit(sources)) n = std::min(n, *quota);
  return std::max(1u, n);
}

unsigned usable_cpus() { return usable_cpus(system_cpu_sources()); }

}  // namespace korvane::rt
