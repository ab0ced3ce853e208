// The pure pieces of the host tool commands that guest programs run
// ("korvane ...", "korvane-<toolkit> ..."): the flag parser that turns a
// command line into a tool's input, the binding policy check, the help and
// listing payloads, and the small text helpers they share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/config/config_permissions.hpp"
#include "client/config/config_toolkit.hpp"

namespace korvane::client {

// The input a guest command hands the host: {"type": "command", "command",
// "args", "cwd"}. Anything else is a direct tool call.
struct HostCommandCallbackInput {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
};
std::optional<HostCommandCallbackInput> parse_host_command_callback_input(const nlohmann::json& input);

// Flags ("--max-depth 3", "--verbose", "--no-verbose", "--tag a --tag b")
// into the input object, keyed by property name.
std::expected<nlohmann::json, std::string> parse_tool_argv(const nlohmann::json& schema,
                                                           const std::vector<std::string>& args);

// The binding scope decides for the resource "toolkit:tool" and the operation "invoke".
PermissionMode tool_permission_mode(const std::optional<Permissions>& permissions, std::string_view resource);
// "*" stops at the colon between toolkit and tool (except at the end); "**" does not.
bool tool_pattern_matches(std::string_view pattern, std::string_view resource);

std::string camel_to_kebab(std::string_view text);
// Drops "" and "." segments and resolves ".." (never above the root).
std::string normalize_guest_path(std::string_view path);

nlohmann::json usage_payload();
nlohmann::json list_toolkits_payload(const std::vector<ToolKit>& toolkits);
std::expected<nlohmann::json, std::string> describe_toolkit_payload(const std::vector<ToolKit>& toolkits,
                                                                    std::string_view name);
std::expected<nlohmann::json, std::string> describe_tool_payload(const ToolKit& toolkit, std::string_view name);
nlohmann::json describe_tool_flags(const nlohmann::json& schema);
std::string describe_tool_flag_type(const nlohmann::json& property);
std::string toolkit_names(const std::vector<ToolKit>& toolkits);
std::string tool_names(const ToolKit& toolkit);

// The result text: compact JSON, or "Invalid host callback result: {}".
std::expected<std::string, std::string> host_callback_json_result(nlohmann::json value);

}  // namespace korvane::client
