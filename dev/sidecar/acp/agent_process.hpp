// Starting one agent process with its three standard streams on pipes. This
// is the one place that decides where an agent runs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::devsidecar {

struct AgentLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string cwd;                // where it starts (empty: wherever we are)
};

// Our ends of the pipes (close-on-exec, non-blocking). A process of this
// machine also has a pidfd that turns readable when it exits (it is reaped
// by its pid); a sandboxed one reports its exit through its spawner.
struct AgentChild {
  pid_t pid = -1;
  int pidfd = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::function<void(int signo)> signal;  // to its process group
};

// Starts the agent as a child process of this sidecar.
std::expected<AgentChild, std::string> spawn_agent(const AgentLaunch& launch);

// Where the dev agent's folder is seen inside a VM's sandbox (read-only; in
// the sandbox's own /tmp, so the VM's root gains no mount point).
inline constexpr std::string_view kSandboxAgentDir = "/tmp/korvane-dev-agent";

// The program and script of the development agent: $KORVANE_DEV_NODE and
// $KORVANE_DEV_AGENT, else the paths fixed when the sidecar was built.
std::string dev_agent_node();
std::string dev_agent_script();
// The command line of the dev agent for `args` (agent type first), run here
// or, with `sandboxed`, inside a sandbox that binds its folder.
std::vector<std::string> dev_agent_argv(const std::vector<std::string>& args, bool sandboxed);
std::string dev_agent_dir();

}  // namespace korvane::devsidecar
