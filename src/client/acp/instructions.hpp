// The extra instructions a new session's agent receives: a Markdown
// reference of the VM's host tools, joined with the caller's own text.
// Plain functions over texts and the configured toolkits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/config/config_toolkit.hpp"

namespace korvane::client::session {

struct ToolFlagDescription {
  std::string name;  // "--" and the kebab-case property name
  std::string type;
  bool required = false;
};

// Each text trimmed of Unicode white space; the non-empty ones, first
// before second, joined by a blank line; none when both are empty.
std::optional<std::string> combine_instructions(const std::optional<std::string>& first, std::string_view second);
// Empty for no toolkits; otherwise ends with a line break.
std::string build_host_tool_reference(const std::vector<ToolKit>& toolkits);
std::string camel_to_kebab(std::string_view text);
std::string describe_tool_flag_type(const nlohmann::json& schema);

}  // namespace korvane::client::session
