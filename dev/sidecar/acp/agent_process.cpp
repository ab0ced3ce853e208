/*
 * Starts an agent with posix_spawn on three pipes and gives the caller the parent's ends, a pid
 * and a pidfd. Failures come back as text, after the descriptors opened so far are closed. The two
 * path functions let an environment variable override the path built in.
 */
#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef KORVANE_DEV_AGENT_SCRIPT
#define KORVANE_DEV_AGENT_SCRIPT "dev/agent/agent.js"
#endif
#ifndef KORVANE_DEV_NODE
#define KORVANE_DEV_NODE "/usr/bin/node"
#endif

namespace korvane::devsidecar {
namespace {

// A variable that is set but empty counts as unset.
std::string from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Skips -1, so it can be given pipes that were never opened.
void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::string dev_agent_node() { return from_env("KORVANE_DEV_NODE", KORVANE_DEV_NODE); }
std::string dev_agent_script() { return from_env("KORVANE_DEV_AGENT", KORVANE_DEV_AGENT_SCRIPT); }

std::expected<AgentChild, std::string> spawn_agent(const AgentLaunch& launch) {
  if (launch.argv.empty()) return std::unexpected("no program to start");
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  // Close-on-exec keeps these ends out of the agent; the copies that dup2 makes on its streams 0
  // to 2 do not inherit the flag.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
      ::pipe2(err.data(), O_CLOEXEC) != 0) {
    std::string why = std::strerror(errno);
    close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
    return std::unexpected("pipe: " + why);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The sidecar ignores SIGPIPE for its own writes; the agent gets the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the agent the leader of a new process group, apart from the sidecar's own.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv, envp;
  // The pointers lead into launch's strings, which outlive the spawn call.
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number, so rc and not errno tells why it failed.
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The agent's ends must be closed here: while the sidecar held a write end itself, its reads
  // would never reach end of file.
  close_all({in[0], out[1], err[1]});
  if (rc != 0) {
    close_all({in[1], out[0], err[0]});
    return std::unexpected("cannot start " + launch.argv[0] + ": " + std::strerror(rc));
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Taken before kill and waitpid, which may change errno.
    std::string why = std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close_all({in[1], out[0], err[0]});
    return std::unexpected("pidfd_open: " + why);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // The flag belongs to one end of a pipe, so the agent's own ends stay blocking.
  for (int fd : {in[1], out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return AgentChild{pid, pidfd, in[1], out[0], err[0]};
}

}  // namespace korvane::devsidecar
