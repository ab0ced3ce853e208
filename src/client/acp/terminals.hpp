// Host-side ACP terminals: the agent asks the host to run a command in the
// VM ("terminal/create") and then reads its output, writes to it, resizes,
// kills, waits for and releases it. Each terminal runs on a terminal shell.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/acp/dispatch_error.hpp"
#include "client/acp/sessions.hpp"

namespace korvane::client {

using AcpHandled = std::expected<nlohmann::json, AcpDispatchError>;

AcpHandled handle_acp_create_terminal(const Sessions& vm, const nlohmann::json& params);
AcpHandled handle_acp_read_terminal(const Sessions& vm, const nlohmann::json& params);
AcpHandled handle_acp_write_terminal(const Sessions& vm, const nlohmann::json& params);
AcpHandled handle_acp_kill_terminal(const Sessions& vm, const nlohmann::json& params);
AcpHandled handle_acp_resize_terminal(const Sessions& vm, const nlohmann::json& params);
AcpHandled handle_acp_release_terminal(const Sessions& vm, const nlohmann::json& params);
// Unbounded: answers when the terminal's process has ended.
boost::asio::awaitable<AcpHandled> handle_acp_wait_for_terminal_exit(Sessions vm, nlohmann::json params);

std::expected<std::string, AcpDispatchError> acp_terminal_shell_id(const Sessions& vm, std::string_view terminal_id);
// Lossy UTF-8, appended, the oldest bytes dropped beyond the limit.
void append_acp_terminal_output(AcpTerminalOutput& output, std::span<const std::uint8_t> bytes);

}  // namespace korvane::client
