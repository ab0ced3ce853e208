// The "host_callback" callback: the sidecar's requests to run a host tool,
// either a guest command ("korvane ...", "korvane-<toolkit> ...") or a direct
// call by tool key. Every request is answered with a result or an error
// text; nothing here fails the callback.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/config/config_permissions.hpp"
#include "client/config/config_toolkit.hpp"
#include "client/core/registries.hpp"
#include "client/core/vm.hpp"
#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::client {

inline constexpr std::string_view HOST_CALLBACK_KEY = "host_callback";
inline constexpr std::uint64_t DEFAULT_TOOL_TIMEOUT_MS = 30000;

struct VmHostToolRegistry {
  std::vector<ToolKit> toolkits;
  std::unordered_map<std::string, HostTool> tools;  // by "toolkit:tool"
  std::optional<Permissions> permissions;
};

// The host tools of each running VM that has any, by VM key.
ConcurrentRegistry<std::shared_ptr<const VmHostToolRegistry>>& vm_tools();

struct ToolState {
  std::shared_ptr<const VmHostToolRegistry> registry;  // none without toolkits
};

// Its state; the toolkits declared to the sidecar while the VM is set up,
// served from the VM's start until its shutdown.
Concern tools_concern();

transport::WireCallback host_callback_callback();
boost::asio::awaitable<transport::WireCallbackResult> run_host_callback_payload(protocol::SidecarRequestPayload payload,
                                                                              protocol::OwnershipScope scope);
boost::asio::awaitable<protocol::HostCallbackResultResponse> run_host_callback(protocol::HostCallbackRequest request,
                                                                             protocol::OwnershipScope scope);

// A command-line run of one tool: binding check, input from flags, --json
// or --json-file (read through the VM), schema validation, the call.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> invoke_host_tool(
    protocol::OwnershipScope scope, std::shared_ptr<const VmHostToolRegistry> registry, const ToolKit& toolkit,
    std::string tool, std::vector<std::string> args, std::string cwd);

// Runs the handler with a limit. At the limit the handler is abandoned (its
// work cancelled at its next suspension, never waited for) and `timed_out`
// is the answer; a handler that throws answers "Tool \"{}\" failed: {}".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool_handler(
    const HostTool& tool, std::string_view key, nlohmann::json input, std::chrono::milliseconds limit,
    std::string timed_out);

}  // namespace korvane::client
