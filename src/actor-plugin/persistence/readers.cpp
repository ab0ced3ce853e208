/*
 * Pulls typed values out of JSON call arguments and database rows, turning a missing or mistyped
 * value into an error text or an empty optional. Argument readers find their key through member
 * and leave the arguments as they were, except take_string, which moves the text out. Column
 * readers first take the value out of the row, so a second read of the same column sees it as
 * absent. Integers from both sources pass through as_i64 and so share one range rule.
 */
#include "actor-plugin/persistence/readers.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "util/text.hpp"

namespace korvane::persistence {
namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The unsigned test has to come first, because nlohmann counts an unsigned number as an integer
// too: 9223372036854775808 would otherwise wrap to a negative value. A float gives no value, even
// a whole one such as 5.0.
std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Takes the column out of the row; null when absent.
nlohmann::json take(Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end()) return nullptr;
  nlohmann::json v = std::move(it->second);
  row.erase(it);
  return v;
}

std::string cat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

// to_chars writes the shortest text that reads back to the same double, so 5.0 comes out as "5"
// and gets ".0" added, while "1e+30" already shows that it is a float. The n in the search set
// keeps "nan" and "inf" as they are.
std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc{} ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<std::string> required_string(const nlohmann::json& args, std::string_view key) {
  if (auto* v = member(args, key); v && v->is_string()) return v->get<std::string>();
  return std::unexpected(cat("EINVAL missing string arg ", key));
}

Result<std::string> required_path(const nlohmann::json& args) { return required_string(args, "path"); }

Result<std::string> take_string(nlohmann::json& args, std::string_view key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) return required_string(args, key);  // its error
  // The key stays in args with a moved-from string behind it, so the same argument must not be
  // read again.
  return std::move(it->get_ref<std::string&>());
}

Result<std::int64_t> required_i64(const nlohmann::json& args, std::string_view key) {
  if (auto i = optional_i64(args, key)) return *i;
  return std::unexpected(cat("EINVAL missing integer arg ", key));
}

std::optional<std::int64_t> optional_i64(const nlohmann::json& args, std::string_view key) {
  auto* v = member(args, key);
  return v ? as_i64(*v) : std::nullopt;
}

// When neither key is usable the error names "length", even if the caller sent only a bad "len".
Result<std::int64_t> required_len(const nlohmann::json& args) {
  if (auto i = optional_i64(args, "len")) return *i;
  return required_i64(args, "length");
}

// An absent column, a null and an integer beyond 64 signed bits all end in the same error, since
// take turns absence into null and as_i64 refuses it.
Result<std::int64_t> int_col(Row& row, std::string_view column) {
  if (auto i = as_i64(take(row, column))) return *i;
  return std::unexpected(cat("sqlite_vfs row missing integer column ", column));
}

Result<std::optional<std::string>> optional_string_col(Row& row, std::string_view column) {
  auto v = take(row, column);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  return std::unexpected(cat(cat("sqlite_vfs row column ", column), cat(" expected string/null, got ", debug_text(v))));
}

Result<std::optional<std::string>> optional_content_col(Row& row, std::string_view column) {
  auto v = take(row, column);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  if (!v.is_array())
    return std::unexpected(cat(cat("sqlite_vfs row column ", column), cat(" expected blob/string/null, got ", debug_text(v))));
  std::string text;
  text.reserve(v.size());
  for (const auto& item : v) {
    auto b = as_i64(item);
    // The range is checked before the cast, which would turn 256 into byte 0.
    if (!b || *b < 0 || *b > 255) return std::unexpected(cat(cat("sqlite_vfs blob column ", column), " contains non-byte value"));
    text.push_back(static_cast<char>(*b));
  }
  // Checked on the joined bytes, as one character can span several items: 195, 169 is a single é.
  if (auto err = util::validate_utf8(text)) return std::unexpected(err->message());
  return text;
}

std::string debug_text(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "Null";
    case T::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case T::number_integer:
      return "Number(" + std::to_string(value.get<std::int64_t>()) + ")";
    case T::number_unsigned:
      return "Number(" + std::to_string(value.get<std::uint64_t>()) + ")";
    case T::number_float:
      return "Number(" + float_text(value.get<double>()) + ")";
    case T::string:
      return "String(" + util::quote_debug(value.get_ref<const std::string&>()) + ")";
    case T::array: {
      std::string s = "Array [";
      for (std::size_t i = 0; i < value.size(); ++i) s += (i ? ", " : "") + debug_text(value[i]);
      return s + "]";
    }
    case T::object: {
      std::string s = "Object {";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        s += (first ? "" : ", ") + util::quote_debug(k) + ": " + debug_text(v);
        first = false;
      }
      return s + "}";
    }
    default:
      return "Binary";  // never built by this layer's readers
  }
}

}  // namespace korvane::persistence
