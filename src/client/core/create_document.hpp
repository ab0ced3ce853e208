// The two descriptions of a VM that creation sends: the VM creation document
// (JSON text of the create-VM request) and the protocol permission policy of
// the configure-VM request, both built from the client configuration.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/client_error.hpp"
#include "client/config/config.hpp"
#include "sidecar-protocol/requests.hpp"
#include "vm-config/create_vm_config.hpp"

namespace korvane::client {

// The model-provider API hosts that a VM may reach when its configuration
// names no network permissions.
inline constexpr std::array<std::string_view, 4> DEFAULT_EGRESS_HOSTS = {
    "api.anthropic.com", "api.openai.com", "generativelanguage.googleapis.com", "openrouter.ai"};

std::expected<vmconfig::CreateVmConfig, ClientError> serialize_create_vm_config_for_sidecar(const KorvaneConfig& config);
std::expected<vmconfig::RootFilesystemEntry, ClientError> serialize_filesystem_entry_config_for_sidecar(
    const FilesystemEntry& entry);
protocol::v1::PermissionsPolicy permissions_policy(const KorvaneConfig& config);

protocol::v1::PatternPermissionScope default_network_egress_scope();
vmconfig::PatternPermissionScope default_network_egress_scope_config();
std::vector<std::string> operation_wildcard_if_omitted(const std::optional<std::vector<std::string>>& operations);
std::vector<std::string> resource_wildcard_if_omitted(const std::optional<std::vector<std::string>>& resources);

// An octal mode text: leading "0o"s removed, one "+" allowed, 32 bits at
// most. The error is the number reader's reason.
std::expected<std::uint32_t, std::string> parse_octal_mode(std::string_view text);

// Compact JSON text, or Sidecar "failed to serialize {context}: {error}".
std::expected<std::string, ClientError> json_utf8(const nlohmann::json& value, std::string_view context);

}  // namespace korvane::client
