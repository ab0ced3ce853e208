// Ownership scopes of requests to the sidecar, the placement sent when a
// session opens, and the session key under which the host's registries name
// one sidecar session (connection id, NUL, session id).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sidecar-protocol/frames.hpp"

namespace korvane::client {

protocol::OwnershipScope wire_vm_ownership(std::string connection_id, std::string session_id, std::string vm_id);
protocol::OwnershipScope wire_session_ownership(std::string connection_id, std::string session_id);
protocol::OwnershipScope wire_connection_ownership(std::string connection_id);

std::string sidecar_session_key(std::string_view connection_id, std::string_view session_id);
// None for a connection scope; the VM id takes no part.
std::optional<std::string> wire_ownership_session_key(const protocol::OwnershipScope& scope);

}  // namespace korvane::client
