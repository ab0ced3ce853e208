// Runs a program to its end, or kills it (and its helpers, in a process
// group of their own) once a time limit passes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace korvane::testing {

struct Run {
  bool finished = false;  // before the limit
  int status = -1;        // as waitpid gives it
  std::string out;        // its standard output
};

// Its standard error goes to `err_file`.
inline Run run_bounded(const std::vector<std::string>& argv, const std::filesystem::path& err_file,
                       std::chrono::seconds limit) {
  Run run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      run.finished = true;
      break;
    }
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!run.finished) ::kill(-pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  ::kill(-pid, SIGKILL);  // helpers that outlived the browser
  return run;
}

}  // namespace korvane::testing
