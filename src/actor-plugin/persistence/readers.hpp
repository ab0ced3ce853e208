// Readers of file-store call arguments and of row columns, each with its one
// fixed failure text. Arguments have members only when they are an object;
// an integer counts only when it is held as one and fits 64 signed bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actor-plugin/persistence/sql.hpp"

namespace korvane::persistence {

Result<std::string> required_string(const nlohmann::json& args, std::string_view key);
Result<std::string> required_path(const nlohmann::json& args);
// As required_string, moving the text out of `args` (file content is megabytes).
Result<std::string> take_string(nlohmann::json& args, std::string_view key);
Result<std::int64_t> required_i64(const nlohmann::json& args, std::string_view key);
std::optional<std::int64_t> optional_i64(const nlohmann::json& args, std::string_view key);
// "len", or "length" when "len" is not a usable integer.
Result<std::int64_t> required_len(const nlohmann::json& args);

// Column readers take their column out of the row.
Result<std::int64_t> int_col(Row& row, std::string_view column);
Result<std::optional<std::string>> optional_string_col(Row& row, std::string_view column);
// Text as stored, or an array of byte values holding UTF-8 text.
Result<std::optional<std::string>> optional_content_col(Row& row, std::string_view column);

// The value in debug form for error texts: Bool(true), Number(5),
// String("a"), Array [Null], Object {"k": Number(1)}.
std::string debug_text(const nlohmann::json& value);

}  // namespace korvane::persistence
