#include "client/tools/tool_commands.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "client/tools/tool_schema.hpp"

namespace korvane::client {

namespace {

using json = nlohmann::json;

const json* member(const json& v, std::string_view key) { return schema_member(v, key); }

std::optional<std::string> text_member(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

enum class NumberError { Syntax, NotFinite };

// Whether a decimal literal that does not fit a double is at least 1 in
// magnitude, so too large rather than too small. from_chars leaves its
// value untouched on such a literal, so the text itself has to tell.
bool at_least_one(std::string_view literal) {
  constexpr long kCap = 1'000'000'000;  // far beyond any double's exponent
  std::size_t i = literal.empty() || (literal[0] != '-' && literal[0] != '+') ? 0 : 1;
  // The decimal order of the first significant digit: 1 for 1-9, 0 for .1-.9.
  long order = 0;
  bool significant = false, fraction = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    const char c = literal[i];
    if (c == '.') {
      fraction = true;
    } else if (!significant && c == '0') {
      if (fraction) order = std::max(order - 1, -kCap);
    } else {
      significant = true;
      if (!fraction) order = std::min(order + 1, kCap);
    }
  }
  if (!significant) return false;
  long exponent = 0;
  bool negative = false;
  if (i < literal.size()) {
    ++i;
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), kCap);
  }
  return order + (negative ? -exponent : exponent) > 0;
}

// A decimal literal, sign, fraction and exponent optional; "inf" and "nan"
// read but are refused as not finite, and so is a literal too large for a
// double. One too small reads as 0.
std::expected<double, NumberError> parse_number(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size())
      return at_least_one(digits) ? std::unexpected(NumberError::NotFinite) : std::expected<double, NumberError>(0.0);
    return std::unexpected(NumberError::Syntax);
  }
  if (!std::isfinite(value)) return std::unexpected(NumberError::NotFinite);
  return value;
}

// "expects a number" or, for array elements, "expects a number value".
std::string number_flag_error(NumberError error, std::string_view flag, std::string_view value, std::string_view noun) {
  return error == NumberError::Syntax ? fmt::format("Flag --{} expects a {}, got \"{}\"", flag, noun, value)
                                      : fmt::format("Flag --{} expects a finite {}, got \"{}\"", flag, noun, value);
}

std::set<std::string> required_names(const json& schema) {
  std::set<std::string> out;
  if (const json* required = member(schema, "required"); required && required->is_array())
    for (const json& name : *required)
      if (name.is_string()) out.insert(name.get<std::string>());
  return out;
}

bool rule_applies(const PatternPermissionRule& rule, std::string_view resource) {
  if (rule.operations) {
    bool found = false;
    for (const auto& op : *rule.operations) found = found || op == "invoke" || op == "*";
    if (!found) return false;
  }
  if (rule.patterns) {
    bool found = false;
    for (const auto& pattern : *rule.patterns) found = found || tool_pattern_matches(pattern, resource);
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::optional<HostCommandCallbackInput> parse_host_command_callback_input(const json& input) {
  if (text_member(input, "type") != "command") return std::nullopt;
  auto command = text_member(input, "command");
  auto cwd = text_member(input, "cwd");
  if (!command || !cwd) return std::nullopt;
  HostCommandCallbackInput out{std::move(*command), {}, std::move(*cwd)};
  if (const json* args = member(input, "args")) {
    if (!args->is_array()) return std::nullopt;
    for (const json& arg : *args) {
      if (!arg.is_string()) return std::nullopt;
      out.args.push_back(arg.get<std::string>());
    }
  }
  return out;
}

std::expected<json, std::string> parse_tool_argv(const json& schema, const std::vector<std::string>& args) {
  std::map<std::string, std::pair<std::string, const json*>> flags;  // kebab form to (name, schema)
  if (const json* properties = member(schema, "properties"); properties && properties->is_object())
    for (const auto& [name, property] : properties->items()) flags[camel_to_kebab(name)] = {name, &property};

  json out = json::object();
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || !arg.starts_with("--")) return std::unexpected(fmt::format("Unexpected positional argument: \"{}\"", arg));
    const std::string flag = arg.substr(2);
    const bool negated = flag.size() >= 3 && flag.starts_with("no-");
    auto found = flags.find(negated ? flag.substr(3) : flag);
    if (found == flags.end()) return std::unexpected("Unknown flag: --" + flag);
    const auto& [name, property] = found->second;
    const std::optional<std::string> type = text_member(*property, "type");
    if (negated) {
      if (type != "boolean") return std::unexpected("Unknown flag: --" + flag);
      out[name] = false;
      i += 1;
      continue;
    }
    if (type == "boolean") {
      out[name] = true;
      i += 1;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("Flag --{} requires a value", flag));
    const std::string& value = args[i + 1];
    i += 2;
    if (type == "number" || type == "integer") {
      auto number = parse_number(value);
      if (!number) return std::unexpected(number_flag_error(number.error(), flag, value, "number"));
      out[name] = json(*number);  // a float also for "integer"
    } else if (type == "array") {
      const json* items = member(*property, "items");
      const std::optional<std::string> item_type = items ? text_member(*items, "type") : std::nullopt;
      json element;
      if (item_type == "integer" || item_type == "number") {
        auto number = parse_number(value);
        if (!number) return std::unexpected(number_flag_error(number.error(), flag, value, "number value"));
        element = *number;
      } else if (item_type == "boolean") {
        if (value != "true" && value != "false")
          return std::unexpected(fmt::format("Flag --{} expects a boolean value, got \"{}\"", flag, value));
        element = value == "true";
      } else {
        element = value;
      }
      json& list = out[name];
      if (!list.is_array()) list = json::array();
      list.push_back(std::move(element));
    } else {
      out[name] = value;
    }
  }
  for (const std::string& name : required_names(schema))
    if (!out.contains(name)) return std::unexpected("Missing required flag: --" + camel_to_kebab(name));
  return out;
}

PermissionMode tool_permission_mode(const std::optional<Permissions>& permissions, std::string_view resource) {
  if (!permissions || !permissions->binding) return PermissionMode::Allow;
  if (const auto* mode = std::get_if<PermissionMode>(&*permissions->binding)) return *mode;
  const auto& rules = std::get<RulePermissions<PatternPermissionRule>>(*permissions->binding);
  PermissionMode decision = rules.default_mode.value_or(PermissionMode::Deny);
  for (const auto& rule : rules.rules)
    if (rule_applies(rule, resource)) decision = rule.mode;
  return decision;
}

bool tool_pattern_matches(std::string_view pattern, std::string_view resource) {
  if (pattern == "*" || pattern == "**" || pattern == resource) return true;
  const std::size_t plen = pattern.size(), rlen = resource.size();
  std::size_t p = 0, r = 0;
  std::optional<std::size_t> star;  // where the star token starts
  std::size_t resume = 0, after_star = 0;
  while (r < rlen) {
    if (p < plen && pattern[p] == '*') {
      star = p;
      resume = r;
      p += (p + 1 < plen && pattern[p + 1] == '*') ? 2 : 1;
      after_star = p;
    } else if (p < plen && pattern[p] == resource[r]) {
      ++p;
      ++r;
    } else {
      if (!star) return false;
      const bool single = *star + 1 < plen && pattern[*star + 1] != '*';
      if (single && resource[resume] == ':') return false;
      ++resume;
      r = resume;
      p = after_star;
    }
  }
  while (p < plen && pattern[p] == '*') ++p;
  return p == plen;
}

std::string camel_to_kebab(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string normalize_guest_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out += kept[i];
  }
  return out;
}

json usage_payload() {
  return {{"usage", "korvane <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ..."}};
}

json list_toolkits_payload(const std::vector<ToolKit>& toolkits) {
  json list = json::array();
  for (const ToolKit& kit : toolkits) {
    json names = json::array();
    for (const HostTool& tool : kit.tools) names.push_back(tool.name);
    list.push_back({{"description", kit.description}, {"name", kit.name}, {"tools", std::move(names)}});
  }
  return {{"toolkits", std::move(list)}};
}

std::expected<json, std::string> describe_toolkit_payload(const std::vector<ToolKit>& toolkits, std::string_view name) {
  for (const ToolKit& kit : toolkits) {
    if (kit.name != name) continue;
    json tools = json::object();
    for (const HostTool& tool : kit.tools)
      tools[tool.name] = {{"description", tool.description}, {"flags", describe_tool_flags(tool.input_schema)}};
    return json{{"description", kit.description}, {"name", kit.name}, {"tools", std::move(tools)}};
  }
  return std::unexpected(fmt::format("No toolkit \"{}\". Available: {}", name, toolkit_names(toolkits)));
}

std::expected<json, std::string> describe_tool_payload(const ToolKit& toolkit, std::string_view name) {
  for (const HostTool& tool : toolkit.tools) {
    if (tool.name != name) continue;
    return json{{"description", tool.description},
                {"examples", json::array()},
                {"flags", describe_tool_flags(tool.input_schema)},
                {"tool", tool.name},
                {"toolkit", toolkit.name}};
  }
  return std::unexpected(
      fmt::format("No tool \"{}\" in toolkit \"{}\". Available: {}", name, toolkit.name, tool_names(toolkit)));
}

json describe_tool_flags(const json& schema) {
  json flags = json::array();
  const json* properties = member(schema, "properties");
  if (!properties || !properties->is_object()) return flags;
  const std::set<std::string> required = required_names(schema);
  for (const auto& [name, property] : properties->items())
    flags.push_back({{"name", "--" + camel_to_kebab(name)},
                     {"required", required.contains(name)},
                     {"type", describe_tool_flag_type(property)}});
  return flags;
}

std::string describe_tool_flag_type(const json& property) {
  const std::optional<std::string> type = text_member(property, "type");
  if (!type) return "string";
  if (*type == "array") {
    const json* items = member(property, "items");
    return (items ? text_member(*items, "type") : std::nullopt).value_or("string") + "[]";
  }
  if (*type == "string") {
    if (const json* options = member(property, "enum"); options && options->is_array()) {
      std::string joined;
      for (const json& option : *options) {
        if (!option.is_string()) continue;
        if (!joined.empty()) joined.push_back('|');
        joined += option.get_ref<const std::string&>();
      }
      if (!joined.empty()) return joined;
    }
  }
  return *type;
}

std::string toolkit_names(const std::vector<ToolKit>& toolkits) {
  std::string out;
  for (const ToolKit& kit : toolkits) out += (out.empty() ? "" : ", ") + kit.name;
  return out;
}

std::string tool_names(const ToolKit& toolkit) {
  std::string out;
  for (const HostTool& tool : toolkit.tools) out += (out.empty() ? "" : ", ") + tool.name;
  return out;
}

std::expected<std::string, std::string> host_callback_json_result(json value) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Invalid host callback result: ") + e.what());
  }
}

}  // namespace korvane::client
