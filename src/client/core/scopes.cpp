#include "client/core/scopes.hpp"

namespace korvane::client {

protocol::OwnershipScope wire_vm_ownership(std::string connection_id, std::string session_id, std::string vm_id) {
  return protocol::vm_scope(std::move(connection_id), std::move(session_id), std::move(vm_id));
}

protocol::OwnershipScope wire_session_ownership(std::string connection_id, std::string session_id) {
  return protocol::session_scope(std::move(connection_id), std::move(session_id));
}

protocol::OwnershipScope wire_connection_ownership(std::string connection_id) {
  return protocol::connection_scope(std::move(connection_id));
}

std::string sidecar_session_key(std::string_view connection_id, std::string_view session_id) {
  std::string key;
  key.reserve(connection_id.size() + 1 + session_id.size());
  key.append(connection_id).push_back('\0');
  key.append(session_id);
  return key;
}

std::optional<std::string> wire_ownership_session_key(const protocol::OwnershipScope& scope) {
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, protocol::ConnectionOwnership>) return std::nullopt;
        else return sidecar_session_key(s.connection_id, s.session_id);
      },
      scope);
}

}  // namespace korvane::client
