#include "client/acp/instructions.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/text.hpp"

namespace korvane::client::session {

namespace {

std::string_view trim(std::string_view text) {
  if (util::is_valid_utf8(text)) return util::trim_unicode_whitespace(text);
  // Not UTF-8 (the caller's bytes): only ASCII white space can be told apart.
  constexpr std::string_view ascii = " \t\n\v\f\r";
  auto begin = text.find_first_not_of(ascii);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(ascii) - begin + 1);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string flags_text(const nlohmann::json& schema) {
  const nlohmann::json* properties = member(schema, "properties");
  if (!properties || !properties->is_object() || properties->empty()) return "";
  std::set<std::string> required;
  if (const nlohmann::json* names = member(schema, "required"); names && names->is_array())
    for (const auto& name : *names)
      if (name.is_string()) required.insert(name.get<std::string>());
  // Object members are held in ascending byte order of their names.
  std::vector<std::string> flags;
  for (const auto& [name, property] : properties->items()) {
    ToolFlagDescription flag{"--" + camel_to_kebab(name), describe_tool_flag_type(property),
                             required.contains(name)};
    flags.push_back(flag.required ? fmt::format("{} <{}>", flag.name, flag.type)
                                  : fmt::format("[{} <{}>]", flag.name, flag.type));
  }
  return fmt::format(" {}", fmt::join(flags, " "));
}

}  // namespace

std::optional<std::string> combine_instructions(const std::optional<std::string>& first, std::string_view second) {
  std::vector<std::string_view> parts;
  if (first)
    if (auto t = trim(*first); !t.empty()) parts.push_back(t);
  if (auto t = trim(second); !t.empty()) parts.push_back(t);
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

std::string build_host_tool_reference(const std::vector<ToolKit>& toolkits) {
  if (toolkits.empty()) return "";
  std::vector<std::string> lines{"## Available Host Tools", "", "Run `korvane list-tools` to see all available tools.",
                                 ""};
  for (const ToolKit& kit : toolkits) {
    lines.push_back(fmt::format("### {}", kit.name));
    lines.emplace_back();
    lines.push_back(kit.description);
    lines.emplace_back();
    for (const HostTool& tool : kit.tools)
      lines.push_back(
          fmt::format("- `korvane-{} {}{}` \u2014 {}", kit.name, tool.name, flags_text(tool.input_schema), tool.description));
    lines.emplace_back();
    lines.push_back(fmt::format("Run `korvane-{} <tool> --help` for details.", kit.name));
    lines.emplace_back();
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string camel_to_kebab(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);  // bytes of other characters, non-ASCII ones included
    }
  }
  return out;
}

std::string describe_tool_flag_type(const nlohmann::json& schema) {
  const nlohmann::json* type = member(schema, "type");
  if (!type || !type->is_string()) return "string";
  const auto& name = type->get_ref<const std::string&>();
  if (name == "array") {
    const nlohmann::json* items = member(schema, "items");
    const nlohmann::json* item_type = items ? member(*items, "type") : nullptr;
    return fmt::format("{}[]", item_type && item_type->is_string() ? item_type->get<std::string>() : "string");
  }
  if (name == "string") {
    std::vector<std::string> values;
    if (const nlohmann::json* choices = member(schema, "enum"); choices && choices->is_array())
      for (const auto& v : *choices)
        if (v.is_string()) values.push_back(v.get<std::string>());
    if (!values.empty()) return fmt::format("{}", fmt::join(values, "|"));
    return "string";
  }
  return name;
}

}  // namespace korvane::client::session
