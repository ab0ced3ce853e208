/*
 * Starts an agent inside its VM's sandbox and falls back in steps when that fails. The spawner may
 * be called on another thread: it packs its arguments into a shared AgentStart and posts the work
 * to the loop. There the VM is looked up, the process is spawned, and the outcome goes to
 * `started` as pipes or an error.
 */
#include "acp/sandbox_spawner.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <memory>

#include "sandbox/guest_processes.hpp"

namespace korvane::devsidecar {

std::pair<std::string, std::string> dev_agent_bind() { return {dev_agent_dir(), std::string(kSandboxAgentDir)}; }

namespace {

// Kept alive by the posted tasks and the spawn callback, so a second attempt finds the same launch
// and callbacks. The loop is held by reference and must outlive it.
struct AgentStart {
  EventLoop& loop;
  std::function<AgentVm(const std::string&)> find;
  std::string vm_id;
  AgentLaunch launch;
  AcpRelay::Started started;
  AcpRelay::Exited exited;
};

// Starts the agent in `cwd` of its VM's sandbox, on the loop.
void start_in_sandbox(const std::shared_ptr<AgentStart>& start, std::string cwd) {
  // Looked up on every attempt, as the VM may go while a task waits on the loop.
  AgentVm vm = start->find(start->vm_id);
  if (!vm.processes) return start->started(std::unexpected("the VM is gone"));
  SpawnSpec agent;
  agent.argv = dev_agent_argv(start->launch.argv, true);
  agent.env = start->launch.env;
  agent.cwd = cwd;
  vm.processes->spawn_served(
      agent,
      [start, cwd](std::expected<Spawned, SpawnError> spawned) {
        if (!spawned) {
          // If the VM lacks "/work", ENOENT posts one more attempt in "/". There the same error no
          // longer matches and is reported, so the retry cannot repeat.
          const int code = spawned.error().code;
          // A working directory the VM does not have: the agent starts in its root.
          if ((code == ENOENT || code == ENOTDIR) && cwd != "/")
            return start->loop.post([start] { start_in_sandbox(start, "/"); });
          if (code != ENOSYS) return start->started(std::unexpected(spawned.error().message));
          // No sandbox for this VM: the agent runs beside the sidecar.
          AgentLaunch beside = std::move(start->launch);
          beside.argv = dev_agent_argv(beside.argv, false);
          beside.cwd.clear();
          return start->started(spawn_agent(beside));
        }
        if (spawned->fds.size() != 3) return start->started(std::unexpected("the sandbox gave no pipes"));
        // pidfd stays -1 for a sandboxed agent; its exit is reported through start->exited.
        AgentChild child;
        child.pid = spawned->pid;
        // release hands the descriptors over to child; otherwise they would close along with
        // `spawned`.
        child.stdin_fd = spawned->fds[0].release();
        child.stdout_fd = spawned->fds[1].release();
        child.stderr_fd = spawned->fds[2].release();
        for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd}) {
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        // Signals are posted to the loop too, and a VM that is gone by then makes them do nothing.
        child.signal = [&loop = start->loop, find = start->find, vm_id = start->vm_id, pid = spawned->pid](int signo) {
          loop.post([find, vm_id, pid, signo] {
            if (auto vm = find(vm_id); vm.processes) vm.processes->signal_served(pid, signo);
          });
        };
        start->started(std::move(child));
      },
      start->exited);
}

}  // namespace

AcpRelay::Spawner sandbox_spawner(EventLoop& loop, std::function<AgentVm(const std::string&)> find) {
  return [&loop, find = std::move(find)](const std::string& vm_id, AgentLaunch launch, AcpRelay::Started started,
                                         AcpRelay::Exited exited) {
    auto start = std::make_shared<AgentStart>(AgentStart{loop, find, vm_id, std::move(launch), std::move(started),
                                                         std::move(exited)});
    // The session's directory, as the guest has it: the sandbox looks, whoever serves the root.
    loop.post([start] { start_in_sandbox(start, start->launch.cwd.empty() ? "/" : start->launch.cwd); });
  };
}

}  // namespace korvane::devsidecar
