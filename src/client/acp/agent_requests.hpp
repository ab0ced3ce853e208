// What the sidecar sends the host for a VM's agents: the "ext" callback
// (permission questions and the agents' JSON-RPC requests), their dispatch,
// permission routing, and the VM's event pump that carries the agents'
// notifications, stderr and exits to its sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/acp/dispatch_error.hpp"
#include "client/acp/sessions.hpp"
#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::client {

inline constexpr std::string_view EXT_CALLBACK_KEY = "ext";

// ---- the "ext" callback ----
transport::WireCallback permission_request_callback();
boost::asio::awaitable<transport::WireCallbackResult> handle_acp_ext_callback(protocol::SidecarRequestPayload payload,
                                                                            protocol::OwnershipScope scope);

// ---- permission routing ----
struct PermissionRouteRequest {
  std::string session_id;
  std::string permission_id;
  nlohmann::json params;
};
enum class PermissionAnswerKind { AllowAlways, AllowOnce, Reject };

// "once", "always", "reject", or none (VM or session unknown, timed out).
boost::asio::awaitable<std::optional<std::string>> route_permission_request(protocol::OwnershipScope scope,
                                                                            PermissionRouteRequest request);
// {"outcome": {"outcome": "selected", "optionId": ...}} naming an offered
// option, or {"outcome": {"outcome": "cancelled"}} when none fits.
nlohmann::json build_acp_permission_result(PermissionAnswerKind kind, const nlohmann::json& params);

// ---- the agents' JSON-RPC requests ----
// Always one JSON-RPC response text.
boost::asio::awaitable<std::string> dispatch_acp_host_request(std::string request, protocol::OwnershipScope scope);
boost::asio::awaitable<std::expected<nlohmann::json, AcpDispatchError>> handle_acp_host_request(
    protocol::OwnershipScope scope, std::string method, std::optional<nlohmann::json> params);
// The client object of the scope's VM, or -32603 "VM is no longer available".
std::expected<Sessions, AcpDispatchError> resolve_acp_agent(const protocol::OwnershipScope& scope);

// ---- the event pump ----
void spawn_acp_event_pump(const std::shared_ptr<KorvaneInner>& vm);
// Waits until the pump has handled the first `count` events of the
// connection, or it has ended, or a few seconds have passed.
boost::asio::awaitable<void> await_acp_events_handled(KorvaneInner& vm, std::uint64_t count);
// Test hook: the pump waits this long before it handles each event.
void set_acp_event_pump_delay(std::chrono::microseconds delay);
std::expected<void, ClientError> deliver_acp_ext_event(KorvaneInner& vm, const protocol::ExtEnvelope& envelope);

}  // namespace korvane::client
