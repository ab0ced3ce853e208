#include "sidecar-client/child_process.hpp"

#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace korvane::transport {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Shared between the handle and the reaper thread, which outlives the handle
// when the child is slow to die.
struct ChildProcess::State {
  explicit State(pid_t p) : pid(p) {}
  const pid_t pid;
  mutable std::mutex mutex;
  mutable std::condition_variable exited;
  bool reaped = false;
  int status = 0;
};

namespace {

std::string os_error_text(int error) { return std::strerror(error); }

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that
// dup2 onto 0 or 1 in the child never meets an end that is already there.
std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 here; the spawn lock keeps our own spawns from inheriting the
  // ends in the short gap before close-on-exec is set.
  if (::pipe(fds) != 0) return std::unexpected(errno);
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (auto& end : ends) {
    ::fcntl(end.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(end.get(), F_SETNOSIGPIPE, 1);
  }
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  // A frame of a MiB then crosses in one or two writes instead of sixteen;
  // where the kernel refuses (a lower pipe-max-size) the default stays.
  (void)::fcntl(ends[1].get(), F_SETPIPE_SZ, 1 << 20);
#endif
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    end = Fd(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    std::string_view name = item.substr(0, item.find('='));
    bool overridden = false;
    for (const auto& [key, value] : options.env_overrides) overridden |= key == name;
    if (!overridden) env.emplace_back(item);
  }
  for (const auto& [key, value] : options.env_overrides) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child to exit without reaping it, then reaps it under the
// state's lock: `kill` checks `reaped` under the same lock, so it can never
// signal a pid that the system has already handed to another process.
void reap_in_background(std::shared_ptr<ChildProcess::State> state) {
  std::thread([state = std::move(state)] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(state->mutex);
    int status = 0;
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->status = status;
    state->reaped = true;
    state->exited.notify_all();
  }).detach();
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  static std::mutex spawn_mutex;
  std::lock_guard spawning(spawn_mutex);
  auto in = make_pipe();
  if (!in) return std::unexpected(os_error_text(in.error()));
  auto out = make_pipe();
  if (!out) return std::unexpected(os_error_text(out.error()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->first.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->second.get(), STDOUT_FILENO);
  // The engine's own descriptors (listening sockets, files) opened without
  // close-on-exec must not live on in the sidecar: keep only 0, 1 and 2.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#elif defined(__APPLE__)
  posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO);  // with POSIX_SPAWN_CLOEXEC_DEFAULT below
#endif

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the engine's threads have set up for themselves.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // what closefrom does on glibc
#endif
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_items{options.program};
  argv_items.insert(argv_items.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_items = build_environment(options);
  auto argv = c_strings(argv_items);
  auto envp = c_strings(env_items);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  auto state = std::make_shared<State>(pid);
  reap_in_background(state);
  // The child's ends close here; ours stay.
  return ChildProcess(std::move(state), std::move(in->second), std::move(out->first));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state, Fd in, Fd out)
    : state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill(); }

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

void ChildProcess::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

std::optional<int> ChildProcess::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) return std::nullopt;
  return state_->status;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->exited.wait_for(lock, timeout, [&] { return state_->reaped; });
}

namespace {

template <class Write>
long without_sigpipe(Write write) {
#if defined(__APPLE__)
  return write();  // our pipes have F_SETNOSIGPIPE
#else
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The runtime's workers keep it blocked already: two system calls saved.
  const bool masked = !rt::Executor::current();
  if (masked) pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  long n = write();
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    // The broken pipe raised a SIGPIPE at this thread; take it (before the
    // mask is restored) so it is never delivered.
    timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
#endif
}

}  // namespace

long write_no_sigpipe(int fd, const void* data, std::size_t size) {
  return without_sigpipe([&] { return ::write(fd, data, size); });
}

long writev_no_sigpipe(int fd, const iovec* iov, int count) {
  return without_sigpipe([&] { return ::writev(fd, iov, count); });
}

}  // namespace korvane::transport
