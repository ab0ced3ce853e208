#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "files/vm_view.hpp"
#include "sandbox/init_wire.hpp"

namespace korvane::devsidecar {

namespace wire = init_wire;

namespace {

constexpr int kControlFd = 3, kInitFd = 4, kSeccompFd = 5;
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Where a sidecar running as root stages, in a mount namespace of the
// sandbox's own, what bubblewrap binds: the guest's ids need not reach the
// host paths themselves (a base directory only root may enter).
constexpr const char* kStage = "/tmp";

// A host path the sandbox binds, cloned into the stage before the ids drop.
struct Staged {
  std::string source, staged;
  bool idmap = false;
  bool required = false;
};

struct Plan {
  std::vector<std::string> args;
  std::vector<Staged> staged;  // empty: bubblewrap binds the host paths
  std::string devpts_options;  // a terminal instance of its own, bounded
  std::string devpts_dir = std::string(kStage) + "/pts";
};

Plan plan(const SandboxConfig& c, bool seccomp) {
  Plan p;
  const bool stage = c.guest_ids.has_value();
  auto source = [&](const std::string& host, bool idmap, bool required) {
    if (!stage) return host;
    p.staged.push_back({host, std::string(kStage) + "/s" + std::to_string(p.staged.size()), idmap, required});
    return p.staged.back().staged;
  };
  auto& a = p.args;
  a = {c.bwrap,          "--die-with-parent", "--unshare-user", "--uid",      "0",      "--gid",
       "0",              "--unshare-pid",     "--unshare-net",  "--unshare-ipc", "--unshare-uts", "--hostname",
       "korvane",        "--as-pid-1"};
  if (seccomp) a.insert(a.end(), {"--seccomp", std::to_string(kSeccompFd)});
  const std::string root = source(c.root, c.idmap_root, true);
  // A read-only root lies under an overlay whose upper layer is a tmpfs, so
  // the mount points below land there and not in the root; `/` is made
  // read-only once they exist. A writable root is bound as it is (an overlay
  // would keep the processes' writes from it).
  if (c.read_only) a.insert(a.end(), {"--overlay-src", root, "--tmp-overlay", "/"});
  else a.insert(a.end(), {"--bind", root, "/"});
  for (const auto& dir : c.pinned_dirs) a.insert(a.end(), {"--bind", root + dir, dir});
  a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
  // The merged-/usr links (or what stands there itself, where it is real).
  for (const auto& top : system_tops()) {
    if (!top.link.empty()) a.insert(a.end(), {"--symlink", top.link, top.path});
    else a.insert(a.end(), {"--ro-bind", top.path, top.path});
  }
  a.insert(a.end(), {"--ro-bind-try", "/etc/alternatives", "/etc/alternatives", "--proc", "/proc", "--dev", "/dev"});
  if (stage && c.limits.max_ptys) {
    p.devpts_options = "newinstance,ptmxmode=0666,mode=0620,max=" + std::to_string(*c.limits.max_ptys);
    a.insert(a.end(), {"--dev-bind", std::string(kStage) + "/pts", "/dev/pts"});
  }
  // A root that keeps /tmp itself (a host-served one, where file actions
  // see it too) has it as it is; otherwise it is the sandbox's tmpfs.
  if (!c.tmp_in_root) a.insert(a.end(), {"--tmpfs", "/tmp"});
  a.insert(a.end(), {"--dir", "/workspace"});
  // After the mounts they may sit on (their mount points in /tmp never touch the root).
  for (const auto& [host, guest] : c.read_only_binds)
    a.insert(a.end(), {"--ro-bind-try", source(host, false, false), guest});
  if (c.read_only) a.insert(a.end(), {"--remount-ro", "/"});
  auto limit = [](const std::optional<std::uint64_t>& v) { return std::to_string(v.value_or(0)); };
  // The init counts itself among the processes of the guest's user.
  const std::uint64_t tasks = c.limits.max_processes ? *c.limits.max_processes + 1 : 0;
  a.insert(a.end(), {"--chdir", "/", "--clearenv", "--setenv", "PATH", kPath,
                     "/proc/self/fd/" + std::to_string(kInitFd), std::to_string(kControlFd),
                     std::to_string(kInitFd), std::to_string(tasks), limit(c.limits.max_open_fds),
                     limit(c.limits.max_ptys)});
  return p;
}

// The first cpu_count processors this sidecar may use, from a rotating
// start, so that VMs spread over the machine.
std::optional<cpu_set_t> processors(std::uint64_t cpu_count) {
  if (!cpu_count) return std::nullopt;
  cpu_set_t allowed, chosen;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  if (cpus.empty() || cpu_count >= cpus.size()) return std::nullopt;
  static std::size_t next = 0;
  CPU_ZERO(&chosen);
  for (std::uint64_t i = 0; i < cpu_count; ++i) CPU_SET(cpus[(next + i) % cpus.size()], &chosen);
  next = (next + cpu_count) % cpus.size();
  return chosen;
}

// In the child, before exec: system calls only (the sidecar has threads).
[[noreturn]] void child_fails(const char* what) {
  const int e = errno;
  const char* why = ::strerrorname_np(e);
  for (const char* part : {"korvane sandbox: ", what, ": ", why ? why : "?", "\n"})
    [[maybe_unused]] auto n = ::write(2, part, std::strlen(part));
  ::_exit(126);
}

void stage_mounts(const Plan& p, int idmap_ns) {
  if (::unshare(CLONE_NEWNS) != 0) child_fails("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fails("private mounts");
  int trees[64];
  const std::size_t count = std::min<std::size_t>(p.staged.size(), 64);
  for (std::size_t i = 0; i < count; ++i) {
    const Staged& s = p.staged[i];
    trees[i] = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, s.source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (trees[i] < 0) {
      if (s.required) child_fails("open_tree");
      continue;
    }
    if (s.idmap) {
      mount_attr attr{};
      attr.attr_set = MOUNT_ATTR_IDMAP;
      attr.userns_fd = static_cast<std::uint64_t>(idmap_ns);
      if (::syscall(SYS_mount_setattr, trees[i], "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
        child_fails("idmapped mount of the root");
    }
  }
  if (::mount("tmpfs", kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) child_fails("stage");
  for (std::size_t i = 0; i < count; ++i) {
    if (trees[i] < 0) continue;
    struct stat st;
    const char* at = p.staged[i].staged.c_str();
    if (::fstat(trees[i], &st) != 0) child_fails("fstat");
    const int made = S_ISDIR(st.st_mode) ? ::mkdir(at, 0755) : ::mknod(at, S_IFREG | 0644, 0);
    if (made != 0 || ::syscall(SYS_move_mount, trees[i], "", AT_FDCWD, at, MOVE_MOUNT_F_EMPTY_PATH) != 0)
      child_fails("move_mount");
    ::close(trees[i]);
  }
  if (!p.devpts_options.empty()) {
    if (::mkdir(p.devpts_dir.c_str(), 0755) != 0 ||
        ::mount("devpts", p.devpts_dir.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, p.devpts_options.c_str()) != 0)
      child_fails("devpts");
  }
}

// The program's path, searched on this sidecar's PATH when it has no slash.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    auto colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return {};
}

SpawnError lost_error() { return {EIO, "the VM's sandbox has ended"}; }

}  // namespace

std::expected<std::unique_ptr<Sandbox>, std::string> Sandbox::start(EventLoop& loop, const SandboxConfig& config,
                                                                    Callbacks callbacks) {
  UniqueFd init(::open(config.init.c_str(), O_RDONLY | O_CLOEXEC));
  if (!init) return std::unexpected("cannot open the sandbox init " + config.init + ": " + std::strerror(errno));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
  UniqueFd mine(pair[0]), theirs(pair[1]);
  wire::size_buffers(mine.get());

  // Everything the child needs is built before fork: it may only make
  // system calls, then exec.
  auto filter = seccomp_program();
  Plan p = plan(config, filter.has_value());
  std::vector<std::string>& args = p.args;
  args[0] = find_program(config.bwrap);
  if (args[0].empty()) return std::unexpected("bubblewrap (" + config.bwrap + ") is not installed");
  static UniqueFd idmap_ns;  // one for every sandbox: the same ids
  if (config.guest_ids && config.idmap_root && !idmap_ns) {
    auto ns = guest_id_namespace(config.guest_ids->first, config.guest_ids->second);
    if (!ns) return std::unexpected(ns.error());
    idmap_ns = std::move(*ns);
  }
  VmCgroup cgroup = VmCgroup::create(
      {config.limits.max_processes ? *config.limits.max_processes + 2 : 0, config.limits.cpu_count.value_or(0)});
  const auto cpus = processors(config.limits.cpu_count.value_or(0));
  std::vector<char*> argv;
  for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const pid_t parent = ::getpid();
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // bubblewrap can outlive a sidecar killed while it sets up: it must not
  // hold this sidecar's own stderr (a test runner waits for its end).
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  UniqueFd err_read(err[0]), err_write(err[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Ends with this sidecar, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Not the host's frame pipes: those are the sidecar's alone.
    ::dup2(null.get(), 0);
    ::dup2(null.get(), 1);
    ::dup2(err_write.get(), 2);
    ::dup2(theirs.get(), kControlFd);
    ::dup2(init.get(), kInitFd);
    if (filter) ::dup2(filter->get(), kSeccompFd);
    // Every process of the sandbox comes from this one.
    for (const auto& procs : cgroup.procs())
      if (::write(procs.get(), "0", 1) != 1) child_fails("cgroup");
    if (cpus) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
    if (config.guest_ids) {
      stage_mounts(p, idmap_ns.get());
      const auto [uid, gid] = *config.guest_ids;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        child_fails("cannot take the guest ids");
      // A change of ids clears the parent-death signal.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
    }
    ::close_range(kSeccompFd + 1, ~0u, 0);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }

  auto sandbox = std::unique_ptr<Sandbox>(new Sandbox(loop, std::move(callbacks)));
  sandbox->bwrap_ = pid;
  sandbox->cgroup_ = std::move(cgroup);
  sandbox->control_ = std::move(mine);
  ::fcntl(sandbox->control_.get(), F_SETFL, O_NONBLOCK);
  Sandbox* self = sandbox.get();
  loop.watch(self->control_.get(), EPOLLIN, [self](std::uint32_t) { self->on_control(); });
  sandbox->stderr_ = std::move(err_read);
  ::fcntl(sandbox->stderr_.get(), F_SETFL, O_NONBLOCK);
  loop.watch(self->stderr_.get(), EPOLLIN, [self](std::uint32_t) { self->on_stderr(); });
  return sandbox;
}

Sandbox::~Sandbox() { end(true); }

void Sandbox::on_stderr() {
  char buf[4096];
  long n;
  while ((n = ::read(stderr_.get(), buf, sizeof buf)) > 0) {
    [[maybe_unused]] auto put = ::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  loop_.unwatch(stderr_.get());
  stderr_.reset();
}

void Sandbox::end(bool killed) {
  if (ended_) return;
  ended_ = true;
  loop_.unwatch(control_.get());
  control_.reset();  // the init sees the end of its control socket and goes
  if (stderr_) loop_.unwatch(stderr_.get());
  stderr_.reset();
  if (bwrap_ > 0) {
    if (killed) ::kill(bwrap_, SIGKILL);
    // Bounded: bubblewrap dies with its pid 1.
    for (int i = 0; i < 2000; ++i) {
      if (::waitpid(bwrap_, nullptr, WNOHANG) != 0) break;
      if (i == 200) ::kill(bwrap_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bwrap_ = -1;
  }
  auto spawning = std::move(spawning_);
  auto snapshots = std::move(snapshots_);
  auto sockets = std::move(sockets_);
  for (auto& [tag, done] : spawning) done(std::unexpected(lost_error()));
  for (auto& [tag, done] : snapshots) done({});
  for (auto& [d, t, done] : sockets) done(std::unexpected(lost_error()));
}

void Sandbox::spawn(std::uint64_t tag, const SpawnSpec& spec, SpawnDone done) {
  if (ended_) return done(std::unexpected(lost_error()));
  if (spec.argv.empty()) return done(std::unexpected(SpawnError{EINVAL, "no program to run"}));
  wire::Header h{wire::Kind::Spawn};
  h.tag = tag;
  h.value = static_cast<std::int32_t>(spec.argv.size());
  if (spec.pty) {
    h.flags = wire::kOnPty;
    h.cols = spec.pty->cols;
    h.rows = spec.pty->rows;
  }
  std::vector<std::string> strings{spec.cwd};
  strings.insert(strings.end(), spec.argv.begin(), spec.argv.end());
  strings.insert(strings.end(), spec.env.begin(), spec.env.end());
  for (const auto& s : strings)
    if (s.find('\0') != std::string::npos)
      return done(std::unexpected(SpawnError{EINVAL, "an argument or variable holds a NUL byte"}));
  if (!wire::send_message(control_.get(), h, strings))
    return done(std::unexpected(SpawnError{E2BIG, "the command line and environment are too large"}));
  spawning_.emplace(tag, std::move(done));
}

void Sandbox::signal(std::int32_t pid, int signo) {
  if (ended_) return;
  wire::Header h{wire::Kind::Signal};
  h.pid = pid;
  h.value = signo;
  wire::send_message(control_.get(), h, {});
}

void Sandbox::snapshot(SnapshotDone done) {
  if (ended_) return done({});
  wire::Header h{wire::Kind::Snapshot};
  h.tag = next_snapshot_++;
  if (!wire::send_message(control_.get(), h, {})) return done({});
  snapshots_.emplace(h.tag, std::move(done));
}

void Sandbox::socket_inside(int domain, int type, SocketDone done) {
  if (ended_) return done(std::unexpected(lost_error()));
  if (!netns_) {
    sockets_.emplace_back(domain, type, std::move(done));
    return;
  }
  done(make_socket(domain, type));
}

std::expected<UniqueFd, SpawnError> Sandbox::make_socket(int domain, int type) {
  // Only this thread moves, and only for the one call.
  UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home || ::setns(netns_.get(), CLONE_NEWNET) != 0) return std::unexpected(SpawnError{errno, "setns"});
  UniqueFd s(::socket(domain, type | SOCK_CLOEXEC, 0));
  const int e = errno;
  ::setns(home.get(), CLONE_NEWNET);
  if (!s) return std::unexpected(SpawnError{e, std::strerror(e)});
  return s;
}

void Sandbox::on_control() {
  for (;;) {
    wire::Message m;
    const auto got = wire::receive_message(control_.get(), m);
    if (got == wire::Received::Again) return;
    std::vector<UniqueFd> fds;
    for (int f : m.fds) fds.emplace_back(f);
    if (got == wire::Received::End) {
      auto lost = callbacks_.lost;  // it may drop this sandbox
      end(false);
      if (lost) lost();
      return;
    }
    switch (m.header.kind) {
      case wire::Kind::Ready: {
        if (fds.size() != 1 || netns_) break;
        netns_ = std::move(fds[0]);
        auto waiting = std::move(sockets_);
        for (auto& [domain, type, done] : waiting) done(make_socket(domain, type));
        break;
      }
      case wire::Kind::Started:
      case wire::Kind::SpawnFailed: {
        auto it = spawning_.find(m.header.tag);
        if (it == spawning_.end()) break;
        auto done = std::move(it->second);
        spawning_.erase(it);
        if (m.header.kind == wire::Kind::SpawnFailed) {
          done(std::unexpected(SpawnError{m.header.value, m.strings.empty() ? "spawn failed" : m.strings[0]}));
        } else if (fds.size() != 3 && fds.size() != 1) {
          done(std::unexpected(SpawnError{EIO, "the sandbox gave no pipes"}));
        } else {
          done(Spawned{m.header.pid, std::move(fds)});
        }
        break;
      }
      case wire::Kind::Exited:
        if (callbacks_.exited) callbacks_.exited(m.header.tag, m.header.value);
        break;
      case wire::Kind::SnapshotTaken: {
        auto it = snapshots_.find(m.header.tag);
        if (it == snapshots_.end()) break;
        auto done = std::move(it->second);
        snapshots_.erase(it);
        std::vector<GuestProcessInfo> out;
        const auto& s = m.strings;
        auto number = [](const std::string& t) { return static_cast<std::uint32_t>(std::strtoul(t.c_str(), nullptr, 10)); };
        for (std::size_t at = 0; at + 7 <= s.size();) {
          GuestProcessInfo p{number(s[at]), number(s[at + 1]), number(s[at + 2]), number(s[at + 3]),
                             s[at + 4].empty() ? '?' : s[at + 4][0], s[at + 5], {}};
          std::size_t argc = number(s[at + 6]);
          at += 7;
          if (argc > s.size() - at) break;
          p.args.assign(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + argc));
          at += argc;
          out.push_back(std::move(p));
        }
        done(std::move(out));
        break;
      }
      default: break;
    }
  }
}

}  // namespace korvane::devsidecar
