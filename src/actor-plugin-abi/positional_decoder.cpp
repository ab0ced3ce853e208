#include "actor-plugin-abi/positional_decoder.hpp"

#include <charconv>
#include <cmath>

#include "actor-plugin-abi/cbor_reader.hpp"
#include "util/text.hpp"

namespace korvane::abi::codec {

namespace {

// Shortest round-trip digits in plain (never exponential) notation, with
// ".0" on a whole finite number.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string describe_found(const CborValue& v) {
  using K = CborValue::Kind;
  switch (v.kind()) {
    case K::integer: {
      const auto& i = *v.as_integer();
      if (!i.negative) return "integer `" + std::to_string(i.bits) + "`";
      if (auto s = i.as_i64()) return "integer `" + std::to_string(*s) + "`";
      return "integer";
    }
    case K::floating: return "floating point `" + float_text(*v.as_float()) + "`";
    case K::text: return "string " + util::quote_debug(*v.as_text());
    case K::boolean: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case K::bytes: return "byte array";
    case K::null: return "null";
    case K::tag: return "tag";
    case K::array: return "sequence";
    case K::map: return "map";
  }
  return "value";
}

std::string invalid_type(const CborValue& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

ReadResult<std::uint16_t> read_u16(const CborValue& v) { return expect_unsigned<std::uint16_t>(v, "a u16"); }

ReadResult<std::string> ValueDeserializer::read_text() const {
  if (const auto* s = v_.as_text()) return text_of(*s);
  return std::unexpected(invalid_type(v_, "a string"));
}

ReadResult<bool> ValueDeserializer::read_bool() const {
  if (const auto* b = v_.as_bool()) return *b;
  return std::unexpected(invalid_type(v_, "a bool"));
}

ReadResult<std::monostate> ValueDeserializer::read_unit() const {
  if (v_.is_null()) return std::monostate{};
  return std::unexpected(invalid_type(v_, "null"));
}

ReadResult<std::map<std::string, std::string>> ValueDeserializer::read_map() const {
  const auto* m = v_.as_map();
  if (!m) return std::unexpected(invalid_type(v_, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *m) {
    const auto* k = key.as_text();
    if (!k) return std::unexpected(invalid_type(key, "a string"));
    const auto* val = value.as_text();
    if (!val) return std::unexpected(invalid_type(value, "a string"));
    out.insert_or_assign(text_of(*k), text_of(*val));
  }
  return out;
}

ReadResult<std::reference_wrapper<const CborValue>> ValueDeserializer::read_any() const {
  if (v_.as_tag()) return std::unexpected(std::string("tagged action payloads are not supported"));
  return std::cref(v_);
}

ReadResult<ValueSeqAccess> ValueDeserializer::read_seq(std::string_view expected) const {
  if (const auto* a = v_.as_array()) return ValueSeqAccess(*a);
  return std::unexpected(invalid_type(v_, expected));
}

ReadResult<ValueMapAccess> ValueDeserializer::read_map_access(std::string_view expected) const {
  if (const auto* m = v_.as_map()) return ValueMapAccess(*m);
  return std::unexpected(invalid_type(v_, expected));
}

namespace detail {

std::string unknown_variant(std::string_view name, std::span<const std::string_view> cases) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (cases.empty()) return out + "no variants";
  if (cases.size() == 1) return out + quoted(cases[0]);
  if (cases.size() == 2) return out + quoted(cases[0]) + " or " + quoted(cases[1]);
  out += "one of ";
  for (std::size_t i = 0; i < cases.size(); ++i) out += (i ? ", " : "") + quoted(cases[i]);
  return out;
}

std::string tuple_length_error(std::size_t expected, std::size_t got) {
  return "expected tuple action payload with " + std::to_string(expected) + " elements, got " + std::to_string(got);
}

std::expected<CborValue, util::Error> read_positional_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return CborValue(CborArray{});
  auto v = read_cbor(bytes);  // trailing bytes after the first item are ignored
  if (!v) return std::unexpected(util::Error(v.error().message()).context("decode action args from cbor"));
  if (v->is_null()) return CborValue(CborArray{});
  return std::move(*v);
}

const char* positional_context(const CborValue& v) {
  if (const auto* a = v.as_array()) {
    if (a->empty()) return "decode positional action args as unit";
    if (a->size() == 1) return "decode positional action args as newtype";
  }
  return "decode positional action args";
}

}  // namespace detail
}  // namespace korvane::abi::codec
