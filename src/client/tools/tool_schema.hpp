// Validation of a host tool's input against the fixed subset of JSON Schema
// that tool schemas use. Pure functions; the first violation found is the
// answer, and malformed schemas constrain nothing where they are malformed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::client {

struct ToolInputSchemaViolation {
  std::string path;      // "$", "$.a.b", "$.files[2]"
  std::string expected;  // what the schema asked for
  std::string got;       // what the input held

  static ToolInputSchemaViolation make(std::string path, std::string expected, std::string got) {
    return {std::move(path), std::move(expected), std::move(got)};
  }
  static ToolInputSchemaViolation missing(std::string path, std::string expected) {
    return {std::move(path), std::move(expected), "missing value"};
  }
  static ToolInputSchemaViolation additional(std::string path, std::string got) {
    return {std::move(path), "no additional properties", std::move(got)};
  }
  friend bool operator==(const ToolInputSchemaViolation&, const ToolInputSchemaViolation&) = default;
};

using SchemaOutcome = std::optional<ToolInputSchemaViolation>;

// The entry point, called with the path "$".
SchemaOutcome validate_tool_input_at_path(const nlohmann::json& schema, const nlohmann::json& value,
                                          const std::string& path);
SchemaOutcome validate_schema_branches(const nlohmann::json& branches, const nlohmann::json& value,
                                       const std::string& path, std::string_view keyword);
SchemaOutcome validate_typed_tool_input(const nlohmann::json& schema, const nlohmann::json& value,
                                        const std::string& path, std::string_view type);
SchemaOutcome validate_number_tool_input(const nlohmann::json& schema, const nlohmann::json& value,
                                         const std::string& path, bool integer);

std::string describe_expected(const nlohmann::json& schema);
// "null", "boolean", "integer", "number", "string", "array", "object".
std::string describe_value(const nlohmann::json& value);
ToolInputSchemaViolation type_violation(const std::string& path, std::string_view type, const nlohmann::json& value);
// Compact, keys ascending; "<invalid json>" when it cannot be written.
std::string compact_json(const nlohmann::json& value);

// The member `key` of an object; none for a missing key or a non-object.
const nlohmann::json* schema_member(const nlohmann::json& value, std::string_view key);

// Floats and integers of equal value are different values here.
bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace korvane::client
