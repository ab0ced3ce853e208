// Starting one agent process with its three standard streams on pipes. This
// is the one place that decides where an agent runs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace korvane::devsidecar {

struct AgentLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value", the whole environment
};

// Our ends of the pipes (close-on-exec, non-blocking) and a pidfd that turns
// readable when the process exits; the process is reaped by its pid.
struct AgentChild {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

std::expected<AgentChild, std::string> spawn_agent(const AgentLaunch& launch);

// The program and script of the development agent: $KORVANE_DEV_NODE and
// $KORVANE_DEV_AGENT, else the paths fixed when the sidecar was built.
std::string dev_agent_node();
std::string dev_agent_script();

}  // namespace korvane::devsidecar
