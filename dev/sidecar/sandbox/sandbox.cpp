#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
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
#include <thread>

#include "sandbox/init_wire.hpp"

namespace korvane::devsidecar {

namespace wire = init_wire;

namespace {

constexpr int kControlFd = 3, kInitFd = 4;
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A root that keeps /tmp itself (a host-served one, where file actions see
// it too) has it bound as it is; otherwise it is the sandbox's tmpfs.
void tmp_args(const SandboxConfig& c, std::vector<std::string>& a) {
  if (!c.tmp_in_root) a.insert(a.end(), {"--tmpfs", "/tmp"});
}

std::vector<std::string> bwrap_args(const SandboxConfig& c) {
  std::vector<std::string> a = {c.bwrap,         "--die-with-parent", "--unshare-user", "--uid",  "0",
                                "--gid",         "0",                 "--unshare-pid",  "--unshare-net",
                                "--unshare-ipc", "--unshare-uts",     "--hostname",     "korvane", "--as-pid-1"};
  // A read-only root lies under an overlay whose upper layer is a tmpfs, so
  // the mount points below land there and not in the root; `/` is made
  // read-only once they exist. A writable root is bound as it is (an overlay
  // would keep the processes' writes from it).
  if (c.read_only) a.insert(a.end(), {"--overlay-src", c.root, "--tmp-overlay", "/"});
  else a.insert(a.end(), {"--bind", c.root, "/"});
  a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
  // The merged-/usr links (or the directories themselves where they are real).
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st;
    if (::lstat(top, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[256];
      const ssize_t n = ::readlink(top, target, sizeof target - 1);
      if (n <= 0) continue;
      a.insert(a.end(), {"--symlink", std::string(target, static_cast<std::size_t>(n)), top});
    } else {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  a.insert(a.end(), {"--ro-bind-try", "/etc/alternatives", "/etc/alternatives", "--proc", "/proc", "--dev", "/dev"});
  tmp_args(c, a);
  a.insert(a.end(), {"--dir", "/workspace"});
  // After the mounts they may sit on (their mount points in /tmp never touch the root).
  for (const auto& [host, guest] : c.read_only_binds) a.insert(a.end(), {"--ro-bind-try", host, guest});
  if (c.read_only) a.insert(a.end(), {"--remount-ro", "/"});
  a.insert(a.end(), {"--chdir", "/", "--clearenv", "--setenv", "PATH", kPath,
                     "/proc/self/fd/" + std::to_string(kInitFd), std::to_string(kControlFd),
                     std::to_string(kInitFd)});
  return a;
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

  // Everything the child needs is built before fork: it may only exec.
  std::vector<std::string> args = bwrap_args(config);
  args[0] = find_program(config.bwrap);
  if (args[0].empty()) return std::unexpected("bubblewrap (" + config.bwrap + ") is not installed");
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
    ::close_range(kInitFd + 1, ~0u, 0);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }

  auto sandbox = std::unique_ptr<Sandbox>(new Sandbox(loop, std::move(callbacks)));
  sandbox->bwrap_ = pid;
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
