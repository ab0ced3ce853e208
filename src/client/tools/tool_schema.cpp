#include "client/tools/tool_schema.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace korvane::client {

namespace {

using json = nlohmann::json;

const json* member(const json& schema, std::string_view key) { return schema_member(schema, key); }

// A non-negative integer keyword (minLength and the like); floats and
// negative numbers are ignored.
std::optional<std::uint64_t> count_keyword(const json& schema, std::string_view key) {
  const json* v = member(schema, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::string join_compact(const json& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += compact_json(items[i]);
  }
  return out;
}

std::size_t character_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Decimal without exponent, the shortest text that reads back as the same
// value; no fraction when integral.
std::string bound_text(double b) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, b, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", b);
  return std::string(buffer, end);
}

SchemaOutcome validate_object(const json& schema, const json& value, const std::string& path) {
  const json* properties = member(schema, "properties");
  if (properties && !properties->is_object()) properties = nullptr;
  const json* required = member(schema, "required");
  if (required && required->is_array()) {
    for (const json& name : *required) {
      if (!name.is_string()) continue;
      const auto& key = name.get_ref<const std::string&>();
      if (value.contains(key)) continue;
      const json* property = properties ? member(*properties, key) : nullptr;
      return ToolInputSchemaViolation::missing(path + "." + key,
                                               property ? describe_expected(*property) : "required value");
    }
  }
  const json* additional = member(schema, "additionalProperties");
  for (const auto& [key, item] : value.items()) {
    std::string at = path + "." + key;
    if (const json* property = properties ? member(*properties, key) : nullptr) {
      if (auto v = validate_tool_input_at_path(*property, item, at)) return v;
    } else if (!additional) {
      continue;
    } else if (additional->is_boolean() && !additional->get<bool>()) {
      return ToolInputSchemaViolation::additional(std::move(at), describe_value(item));
    } else if (auto v = validate_tool_input_at_path(*additional, item, at)) {
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

const nlohmann::json* schema_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool json_strictly_equal(const json& a, const json& b) {
  const bool a_float = a.is_number_float(), b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    return a == b;  // the two integer kinds compare by value
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_strictly_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_strictly_equal(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

SchemaOutcome validate_tool_input_at_path(const json& schema, const json& value, const std::string& path) {
  if (!schema.is_object() || schema.empty()) return std::nullopt;
  if (const json* any = member(schema, "anyOf"); any && any->is_array())
    return validate_schema_branches(*any, value, path, "anyOf");
  if (const json* one = member(schema, "oneOf"); one && one->is_array())
    return validate_schema_branches(*one, value, path, "oneOf");
  if (const json* options = member(schema, "enum"); options && options->is_array()) {
    for (const json& option : *options)
      if (json_strictly_equal(option, value)) return std::nullopt;
    return ToolInputSchemaViolation::make(path, "one of " + join_compact(*options, ", "), describe_value(value));
  }
  if (const json* constant = member(schema, "const")) {
    if (json_strictly_equal(*constant, value)) return std::nullopt;
    return ToolInputSchemaViolation::make(path, "constant " + compact_json(*constant), describe_value(value));
  }
  if (const json* type = member(schema, "type")) {
    if (type->is_string()) return validate_typed_tool_input(schema, value, path, type->get_ref<const std::string&>());
    if (!type->is_array()) return std::nullopt;
    SchemaOutcome first;
    for (const json& name : *type) {
      if (!name.is_string()) continue;
      auto v = validate_typed_tool_input(schema, value, path, name.get_ref<const std::string&>());
      if (!v) return std::nullopt;
      if (!first) first = std::move(v);
    }
    if (first) return first;
    return ToolInputSchemaViolation::make(path, describe_expected(schema), describe_value(value));
  }
  if (member(schema, "properties") || member(schema, "required") || member(schema, "additionalProperties"))
    return validate_typed_tool_input(schema, value, path, "object");
  return std::nullopt;
}

SchemaOutcome validate_schema_branches(const json& branches, const json& value, const std::string& path,
                                       std::string_view keyword) {
  if (branches.empty()) {
    // No branch to describe: "anyOf branch ()".
    return ToolInputSchemaViolation::make(path, fmt::format("{} branch ()", keyword), describe_value(value));
  }
  SchemaOutcome first;
  for (const json& branch : branches) {
    auto v = validate_tool_input_at_path(branch, value, path);
    if (!v) return std::nullopt;
    if (!first) first = std::move(v);
  }
  return first;
}

SchemaOutcome validate_typed_tool_input(const json& schema, const json& value, const std::string& path,
                                        std::string_view type) {
  if (type == "null") {
    if (!value.is_null()) return type_violation(path, type, value);
  } else if (type == "boolean") {
    if (!value.is_boolean()) return type_violation(path, type, value);
  } else if (type == "integer" || type == "number") {
    return validate_number_tool_input(schema, value, path, type == "integer");
  } else if (type == "string") {
    if (!value.is_string()) return type_violation(path, type, value);
    const std::size_t length = character_count(value.get_ref<const std::string&>());
    if (auto min = count_keyword(schema, "minLength"); min && length < *min)
      return ToolInputSchemaViolation::make(path, fmt::format("string with minLength {}", *min),
                                            fmt::format("string length {}", length));
    if (auto max = count_keyword(schema, "maxLength"); max && length > *max)
      return ToolInputSchemaViolation::make(path, fmt::format("string with maxLength {}", *max),
                                            fmt::format("string length {}", length));
  } else if (type == "array") {
    if (!value.is_array()) return type_violation(path, type, value);
    if (auto min = count_keyword(schema, "minItems"); min && value.size() < *min)
      return ToolInputSchemaViolation::make(path, fmt::format("array with minItems {}", *min),
                                            fmt::format("array length {}", value.size()));
    if (auto max = count_keyword(schema, "maxItems"); max && value.size() > *max)
      return ToolInputSchemaViolation::make(path, fmt::format("array with maxItems {}", *max),
                                            fmt::format("array length {}", value.size()));
    if (const json* items = member(schema, "items"))
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto v = validate_tool_input_at_path(*items, value[i], fmt::format("{}[{}]", path, i))) return v;
  } else if (type == "object") {
    if (!value.is_object()) return type_violation(path, type, value);
    return validate_object(schema, value, path);
  }
  return std::nullopt;
}

SchemaOutcome validate_number_tool_input(const json& schema, const json& value, const std::string& path,
                                         bool integer) {
  const std::string_view type = integer ? "integer" : "number";
  if (!value.is_number()) return type_violation(path, type, value);
  const double x = value.get<double>();
  if (integer && x - std::trunc(x) != 0) return type_violation(path, type, value);
  struct Bound {
    std::string_view keyword, op;
    bool (*fails)(double, double);
  };
  static constexpr Bound bounds[] = {
      {"minimum", ">=", [](double x, double b) { return x < b; }},
      {"exclusiveMinimum", ">", [](double x, double b) { return x <= b; }},
      {"maximum", "<=", [](double x, double b) { return x > b; }},
      {"exclusiveMaximum", "<", [](double x, double b) { return x >= b; }},
  };
  for (const Bound& bound : bounds) {
    const json* b = member(schema, bound.keyword);
    if (!b || !b->is_number()) continue;
    const double limit = b->get<double>();
    if (bound.fails(x, limit))
      return ToolInputSchemaViolation::make(path, fmt::format("{} {} {}", type, bound.op, bound_text(limit)),
                                            compact_json(value));
  }
  return std::nullopt;
}

std::string describe_expected(const json& schema) {
  if (const json* options = member(schema, "enum"); options && options->is_array())
    return "one of " + join_compact(*options, ", ");
  if (const json* constant = member(schema, "const")) return "constant " + compact_json(*constant);
  if (const json* type = member(schema, "type")) {
    if (type->is_string()) return type->get<std::string>();
    if (type->is_array()) {
      std::string out;
      for (const json& name : *type) {
        if (!name.is_string()) continue;
        if (!out.empty()) out += " | ";
        out += name.get_ref<const std::string&>();
      }
      return out;
    }
  }
  if (member(schema, "properties") || member(schema, "required") || member(schema, "additionalProperties"))
    return "object";
  return "value";
}

std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_float: {
      const double x = value.get<double>();
      return x - std::trunc(x) != 0 ? "number" : "integer";
    }
    default: return "integer";
  }
}

ToolInputSchemaViolation type_violation(const std::string& path, std::string_view type, const json& value) {
  return ToolInputSchemaViolation::make(path, std::string(type), describe_value(value));
}

std::string compact_json(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return "<invalid json>";
  }
}

}  // namespace korvane::client
