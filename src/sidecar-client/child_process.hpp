// A child process with piped standard input and output, started with
// posix_spawn inside the engine's process: every descriptor is close-on-exec,
// the child keeps none of the engine's but its standard streams,
// the child is reaped by its own pid only, and dropping the handle kills it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::transport {

// An owned file descriptor, closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  std::string program{};  // a bare name is looked up on PATH
  std::vector<std::string> args{};
  // Variables set (or replaced) on top of the host's environment.
  std::vector<std::pair<std::string, std::string>> env_overrides{};
};

class ChildProcess {
 public:
  // On failure: the operating system's error text.
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // kills the child if it still runs; never waits

  pid_t pid() const;
  // Our ends of the child's standard input and output; each can be taken once.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }

  // SIGKILL, unless the child has already been reaped (so a reused pid is
  // never signalled). Does not wait.
  void kill();
  // The wait status once the child has exited and been reaped.
  std::optional<int> exit_status() const;
  bool wait_for_exit(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  ChildProcess(std::shared_ptr<State> state, Fd in, Fd out);

  std::shared_ptr<State> state_;
  Fd stdin_;
  Fd stdout_;
};

// Writes without letting SIGPIPE reach the process: the signal is blocked in
// this thread for the call (a runtime worker keeps it blocked) and a SIGPIPE
// it raised is consumed. Returns the
// result of write(2), errno preserved.
long write_no_sigpipe(int fd, const void* data, std::size_t size);
// The same for writev(2).
long writev_no_sigpipe(int fd, const iovec* iov, int count);

}  // namespace korvane::transport
