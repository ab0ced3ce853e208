// Agents in their VM's sandbox: the relay's spawner on top of the VM's guest
// processes. Where the VM's sandbox cannot start, the agent runs as a child
// of the sidecar.
#pragma once

#include <functional>
#include <string>

#include "acp/acp_relay.hpp"
#include "loop/event_loop.hpp"

namespace korvane::devsidecar {

class GuestProcesses;

struct AgentVm {
  GuestProcesses* processes = nullptr;  // null: the VM is gone
};

// `find` runs on the loop's thread, as do the sandbox calls.
AcpRelay::Spawner sandbox_spawner(EventLoop& loop, std::function<AgentVm(const std::string& vm_id)> find);

// The sandbox's read-only view of the dev agent's folder.
std::pair<std::string, std::string> dev_agent_bind();

}  // namespace korvane::devsidecar
