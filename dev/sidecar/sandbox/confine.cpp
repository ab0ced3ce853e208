/*
 * Builds three kinds of confinement for a VM's guests: a user namespace descriptor, a seccomp
 * program in a memfd, and cgroups with task and CPU limits. The first two functions stand alone
 * and hand the caller a descriptor or an error text. The cgroup part reads /proc to find where
 * this process sits in each hierarchy, makes a directory below that place, writes the limits and
 * keeps cgroup.procs open for the sandbox to join through. A limit that cannot be set is left out
 * without an error. The directories belong to the VmCgroup object, whose destructor removes them.
 */
#include "sandbox/confine.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvane::devsidecar {

namespace {

// Reads errno, so call it straight after the failing call, before another one can change it.
std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens without O_CREAT, so the file must exist, as kernel control files do. The text goes in one
// write, because such files take each write as a whole setting; a short count is a failure.
bool write_file(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::expected<UniqueFd, std::string> guest_id_namespace(uid_t uid, gid_t gid) {
  int ready[2], done[2];
  // Two pipes keep parent and child in step: `ready` says the child has its namespace, `done`
  // tells it that it may exit.
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe"));
  UniqueFd ready_read(ready[0]), ready_write(ready[1]);
  if (::pipe2(done, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe"));
  UniqueFd done_read(done[0]), done_write(done[1]);
  // A process only holds the namespace while its maps are written: this
  // sidecar has threads, so the child makes system calls and nothing else.
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(error_text("fork"));
  if (child == 0) {
    char byte = ::unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
    // The child then closes its own copy of done_write. With that copy open, the read below would
    // not see end of file when the parent closes its end.
    [[maybe_unused]] auto put = ::write(ready_write.get(), &byte, 1);
    ::close(done_write.get());
    [[maybe_unused]] auto got = ::read(done_read.get(), &byte, 1);
    ::_exit(0);
  }
  // Without this copy, a child that dies early gives the read below an end of file instead of a
  // hang.
  ready_write.reset();
  done_read.reset();
  char byte = 0;
  const bool unshared = ::read(ready_read.get(), &byte, 1) == 1 && byte == 1;
  // This path stays the child's until waitpid below: an unreaped pid is not given to another
  // process.
  const std::string proc = "/proc/" + std::to_string(child);
  UniqueFd ns;
  std::string error;
  if (!unshared) {
    // The child sends just one byte, not its errno, so this text has no cause in it.
    error = "cannot make a user namespace";
  } else if (!write_file(proc + "/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
             !write_file(proc + "/setgroups", "deny") ||
             !write_file(proc + "/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    error = error_text("cannot map the guest ids");
  } else {
    // The open descriptor keeps the namespace alive after the child has gone, so it must be opened
    // before the child is released. For uid 1000 the map written above reads "0 1000 1": inside id
    // 0, host id 1000, one id long.
    ns.reset(::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) error = error_text("cannot open the guest id namespace");
  }
  // End of file on `done` releases the child; done before waitpid, which would otherwise wait
  // forever.
  done_write.reset();
  ::waitpid(child, nullptr, 0);
  if (!ns) return std::unexpected(error);
  return ns;
}

std::expected<UniqueFd, std::string> seccomp_program() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  // A refused call returns EPERM to the guest program, which goes on running.
  constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  std::vector<sock_filter> p;
  auto load = [&](std::uint32_t offset) { p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); };
  auto ret = [&](std::uint32_t action) { p.push_back(BPF_STMT(BPF_RET | BPF_K, action)); };
  // "if A == value, deny": the return right after the test.
  auto deny_if = [&](std::uint32_t value) {
    // Jump offsets count the instructions to skip: 0 on a match runs the return that follows, 1
    // steps over it to the next test.
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    ret(kDeny);
  };
  // The architecture comes first, since a call number means nothing until it is known. A match
  // skips the one return below.
  load(offsetof(seccomp_data, arch));
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  ret(kDeny);
  load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 ABI numbers the same calls otherwise.
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  ret(kDeny);
#endif
  // Each test compares the call number that is still in the accumulator, so nothing in this loop
  // may load another value.
  for (long nr : {long(SYS_keyctl), long(SYS_add_key), long(SYS_request_key), long(SYS_bpf), long(SYS_perf_event_open),
                  long(SYS_userfaultfd), long(SYS_kexec_load), long(SYS_kexec_file_load), long(SYS_init_module),
                  long(SYS_finit_module), long(SYS_delete_module), long(SYS_open_by_handle_at)})
    deny_if(static_cast<std::uint32_t>(nr));
  // ioctl(fd, TIOCSTI): typing into a terminal that another process reads.
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3));
  // This load replaces the call number, so the ioctl test has to be the last one made on it. Other
  // calls skip exactly three instructions (this load and the two of deny_if) and land on the
  // allow; adding one here means changing that 3.
  load(offsetof(seccomp_data, args[1]));  // the request's low 32 bits (little-endian)
  deny_if(TIOCSTI);
  ret(SECCOMP_RET_ALLOW);

  UniqueFd fd(::memfd_create("korvane-seccomp", MFD_CLOEXEC));
  if (!fd) return std::unexpected(error_text("memfd_create"));
  const auto bytes = p.size() * sizeof(sock_filter);
  // The write leaves the offset at the end; it goes back to 0 so that whoever reads the descriptor
  // gets the program from its start.
  if (::write(fd.get(), p.data(), bytes) != static_cast<ssize_t>(bytes) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return std::unexpected(error_text("cannot write the seccomp filter"));
  return fd;
#else
  return std::unexpected("no seccomp filter for this architecture");
#endif
}

namespace {

constexpr std::string_view kCgroupPrefix = "korvane-dev-";

struct Hierarchy {
  std::string dir;  // this sidecar's own cgroup in it
  bool v2 = false;
  bool pids = false, cpu = false;
};

// An empty text gives no parts at all, which is what the v2 line's empty controller list relies
// on.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);) out.push_back(part);
  return out;
}

// Each hierarchy this process is in, with where its own cgroup is mounted.
std::vector<Hierarchy> own_hierarchies() {
  struct Mount {
    std::string root, point, type;
    std::vector<std::string> options;
  };
  std::vector<Mount> mounts;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    const auto fields = split(line, ' ');
    // A mountinfo line has a varying number of optional fields before its "-", so the type and
    // options are found from the dash, while root and mount point sit at fixed places.
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 3 > fields.size()) continue;
    const std::string& type = fields[dash + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    mounts.push_back({fields[3], fields[4], type, split(fields[dash + 3], ',')});
  }
  std::vector<Hierarchy> out;
  std::ifstream self("/proc/self/cgroup");
  for (std::string line; std::getline(self, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const auto controllers = split(line.substr(first + 1, second - first - 1), ',');
    const std::string path = line.substr(second + 1);
    // The v2 line looks like "0::/a/b"; a v1 line like "4:cpu,cpuacct:/a/b" names its controllers,
    // which are matched below against the mount's options.
    const bool v2 = line.compare(0, second + 1, "0::") == 0;
    for (const auto& m : mounts) {
      if (v2 != (m.type == "cgroup2")) continue;
      bool match = v2;
      for (const auto& c : controllers)
        for (const auto& o : m.options) match = match || (c == o);
      if (!match || !path.starts_with(m.root)) continue;
      // The mount may show only a subtree: with root "/box", point "/sys/fs/cgroup" and path
      // "/box/vm", the rest is "/vm" and the directory "/sys/fs/cgroup/vm".
      std::string rest = path.substr(m.root == "/" ? 0 : m.root.size());
      Hierarchy h{m.point + (rest == "/" ? "" : rest), v2};
      if (v2) {
        // Only controllers already handed down to our children: we change no
        // cgroup we did not make.
        std::ifstream subtree(h.dir + "/cgroup.subtree_control");
        for (std::string c; subtree >> c;) {
          h.pids = h.pids || c == "pids";
          h.cpu = h.cpu || c == "cpu";
        }
      } else {
        for (const auto& c : controllers) {
          h.pids = h.pids || c == "pids";
          h.cpu = h.cpu || c == "cpu";
        }
      }
      out.push_back(std::move(h));
      // The first mount that fits is enough, so a hierarchy mounted twice is listed once.
      break;
    }
  }
  return out;
}

// Cgroups left by sidecars that were killed: removed once empty.
void sweep(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return;
  for (dirent* e; (e = ::readdir(dir));) {
    const std::string name = e->d_name;
    if (!name.starts_with(kCgroupPrefix)) continue;
    // The number after the prefix is the maker's pid: "korvane-dev-4321-7" gives 4321, as strtol
    // stops at the dash. Only ESRCH counts as gone, since EPERM means a process that exists; rmdir
    // refuses a cgroup still in use.
    const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + kCgroupPrefix.size(), nullptr, 10));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) ::rmdir((parent + "/" + name).c_str());
  }
  ::closedir(dir);
}

}  // namespace

VmCgroup VmCgroup::create(const Settings& settings) {
  VmCgroup out;
  if (!settings.max_tasks && !settings.cpu_count) return out;
  static std::atomic<std::uint64_t> next{1};
  static bool swept = false;
  // The pid lets a later sweep find the owner, and the counter keeps the names of one sidecar's
  // VMs apart.
  const std::string name = std::string(kCgroupPrefix) + std::to_string(::getpid()) + "-" + std::to_string(next++);
  // A limit that was not asked for counts as done. Each limit is set in one hierarchy, the first
  // that accepts it.
  bool pids_done = !settings.max_tasks, cpu_done = !settings.cpu_count;
  for (const auto& h : own_hierarchies()) {
    const bool pids = !pids_done && h.pids, cpu = !cpu_done && h.cpu;
    if (!pids && !cpu) continue;
    if (!swept) sweep(h.dir);
    const std::string dir = h.dir + "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    bool ok = true;
    if (pids) ok = write_file(dir + "/pids.max", std::to_string(settings.max_tasks));
    if (ok && cpu) {
      constexpr std::uint64_t kPeriod = 100000;
      // The quota is CPU time per period, both in microseconds: 2 CPUs give 200000 in each 100000.
      const std::uint64_t quota = settings.cpu_count * kPeriod;
      ok = h.v2 ? write_file(dir + "/cpu.max", std::to_string(quota) + " " + std::to_string(kPeriod))
                : write_file(dir + "/cpu.cfs_period_us", std::to_string(kPeriod)) &&
                      write_file(dir + "/cpu.cfs_quota_us", std::to_string(quota));
    }
    // The limits are in place before anything can join. If one write or this open fails, the
    // directory is removed and the limits stay open for a later hierarchy.
    UniqueFd procs(ok ? ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC) : -1);
    if (!procs) {
      ::rmdir(dir.c_str());
      continue;
    }
    pids_done = pids_done || pids;
    cpu_done = cpu_done || cpu;
    out.dirs_.push_back(dir);
    out.procs_.push_back(std::move(procs));
  }
  // Set after the loop, so that the first pass sweeps each hierarchy it tries, not just the first.
  swept = true;
  return out;
}

VmCgroup::~VmCgroup() {
  // A moved-from object has empty vectors and removes nothing. For the rest, each directory gets
  // up to 200 tries a millisecond apart; an error other than EBUSY ends them at once.
  procs_.clear();
  for (const auto& dir : dirs_) {
    // Its last processes may still be on their way out.
    for (int i = 0; i < 200 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace korvane::devsidecar
