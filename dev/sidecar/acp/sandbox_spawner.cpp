#include "acp/sandbox_spawner.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "sandbox/guest_processes.hpp"

namespace korvane::devsidecar {

std::pair<std::string, std::string> dev_agent_bind() { return {dev_agent_dir(), std::string(kSandboxAgentDir)}; }

AcpRelay::Spawner sandbox_spawner(EventLoop& loop, std::function<AgentVm(const std::string&)> find) {
  return [&loop, find = std::move(find)](const std::string& vm_id, AgentLaunch launch, AcpRelay::Started started,
                                         AcpRelay::Exited exited) {
    loop.post([&loop, find, vm_id, launch = std::move(launch), started = std::move(started),
               exited = std::move(exited)]() mutable {
      AgentVm vm = find(vm_id);
      if (!vm.processes) return started(std::unexpected("the VM is gone"));
      SpawnSpec spec;
      spec.argv = dev_agent_argv(launch.argv, true);
      spec.env = launch.env;
      // A working directory the VM does not have would stop the start; the
      // sandbox always makes /workspace.
      std::error_code ec;
      const bool exists = launch.cwd == "/workspace" ||
                          (!vm.root.empty() && launch.cwd.starts_with('/') &&
                           std::filesystem::is_directory(vm.root + launch.cwd, ec));
      spec.cwd = exists ? launch.cwd : "/";
      auto fallback = std::make_shared<AgentLaunch>(std::move(launch));
      vm.processes->spawn_served(
          spec,
          [&loop, find, vm_id, fallback, started](std::expected<Spawned, SpawnError> spawned) {
            if (!spawned) {
              if (spawned.error().code != ENOSYS) return started(std::unexpected(spawned.error().message));
              // No sandbox for this VM: the agent runs beside the sidecar.
              fallback->argv = dev_agent_argv(fallback->argv, false);
              fallback->cwd.clear();
              return started(spawn_agent(*fallback));
            }
            if (spawned->fds.size() != 3) return started(std::unexpected("the sandbox gave no pipes"));
            AgentChild child;
            child.pid = spawned->pid;
            child.stdin_fd = spawned->fds[0].release();
            child.stdout_fd = spawned->fds[1].release();
            child.stderr_fd = spawned->fds[2].release();
            for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd}) {
              ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
              ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            child.signal = [&loop, find, vm_id, pid = spawned->pid](int signo) {
              loop.post([find, vm_id, pid, signo] {
                if (auto vm = find(vm_id); vm.processes) vm.processes->signal_served(pid, signo);
              });
            };
            started(std::move(child));
          },
          std::move(exited));
    });
  };
}

}  // namespace korvane::devsidecar
