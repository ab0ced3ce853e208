/*
 * Turns the pull interface into typed values and words the errors of the record rules. The string,
 * boolean and number decoders peek first, so that a value of the wrong kind is described by
 * invalid_type(), and then read it. The fixed-width integers share decode_unsigned(), and
 * enumeration words go through decode_word_text(), which hands back the matched text for
 * decode_word() to map. No state is kept here between calls: progress lives in the reader, which
 * after a failure may stand in the middle of a value.
 */
#include "json/json_record.hpp"

#include "util/text.hpp"

namespace korvane::json {

using detail::fail;

Result<std::string> decode(Reader& r, Tag<std::string>) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  // string() alone would answer "expected value"; invalid_type() also says what was found.
  if (*kind != Kind::String) return fail(r.invalid_type("a string"));
  return r.string();
}

Result<bool> decode(Reader& r, Tag<bool>) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Kind::Bool) return fail(r.invalid_type("a boolean"));
  return r.boolean();
}

// With max 65535 and name "u16", 70000 and -1 are reported as invalid values, while 5.0 is an
// invalid type: a number read as floating point is refused even when it is whole.
Result<std::uint64_t> decode_unsigned(Reader& r, std::uint64_t max, std::string_view name) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Kind::Number) return fail(r.invalid_type(name));
  auto n = r.number();
  if (!n) return fail(std::move(n.error()));
  auto expected = ", expected " + std::string(name);
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u <= max) return n->u;
      return fail(r.error("invalid value: " + describe(*n) + expected));
    case Number::Type::Signed:
      return fail(r.error("invalid value: " + describe(*n) + expected));
    case Number::Type::Float:
      break;
  }
  return fail(r.error("invalid type: " + describe(*n) + expected));
}

Result<std::uint16_t> decode(Reader& r, Tag<std::uint16_t>) {
  auto v = decode_unsigned(r, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!v) return fail(std::move(v.error()));
  // The bound passed above keeps this cast from losing bits.
  return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> decode(Reader& r, Tag<std::uint32_t>) {
  auto v = decode_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> decode(Reader& r, Tag<std::uint64_t>) {
  return decode_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<nlohmann::json> decode(Reader& r, Tag<nlohmann::json>) {
  auto node = r.buffer();
  if (!node) return fail(std::move(node.error()));
  return to_json(*node);
}

std::string expected_words(const std::string_view* texts, std::size_t count) {
  return one_of(std::vector<std::string_view>(texts, texts + count), "there are no variants");
}

Result<std::string> decode_word_text(Reader& r, const std::string_view* texts, std::size_t count) {
  auto check = [&](std::string word) -> Result<std::string> {
    for (std::size_t i = 0; i < count; ++i)
      if (texts[i] == word) return word;
    return fail(r.error("unknown variant `" + word + "`, expected " + expected_words(texts, count)));
  };
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == Kind::String) {
    auto s = r.string();
    if (!s) return s;
    return check(std::move(*s));
  }
  if (*kind != Kind::Object) return fail(r.expected_value());
  if (auto s = r.begin_object(); !s) return fail(std::move(s.error()));
  auto key = r.next_key();
  if (!key) return fail(std::move(key.error()));
  // An empty object names no word.
  if (!*key) return fail(r.expected_value());
  // The key is checked before the colon and the value, so an unknown word is reported even when
  // what follows it is malformed.
  auto word = check(std::move(**key));
  if (!word) return word;
  if (auto s = r.colon(); !s) return fail(std::move(s.error()));
  auto value = r.peek();
  if (!value) return fail(std::move(value.error()));
  if (*value != Kind::Null) return fail(r.invalid_type("unit"));
  if (auto s = r.null(); !s) return fail(std::move(s.error()));
  // Asks once more because end_object() of the in-memory reader does not look for members left
  // over.
  auto more = r.next_key();
  if (!more) return fail(std::move(more.error()));
  if (*more) return fail(r.expected_value());
  if (auto s = r.end_object(); !s) return fail(std::move(s.error()));
  return word;
}

Status decode_exact_text(Reader& r, std::string_view word) {
  auto text = decode(r, Tag<std::string>{});
  if (!text) return fail(std::move(text.error()));
  // The comparison is exact, byte for byte, so case and spaces count.
  if (*text != word)
    return fail(r.error("invalid value: string " + util::quote_debug(*text) + ", expected " + std::string(word)));
  return {};
}

namespace detail {

// Built through the reader, so that text input adds the current position and a tree adds none.
Error missing_field(Reader& r, std::string_view key) {
  return r.error("missing field `" + std::string(key) + "`");
}

Error duplicate_field(Reader& r, std::string_view key) {
  return r.error("duplicate field `" + std::string(key) + "`");
}

Error unknown_field(Reader& r, std::string_view key, const std::vector<std::string_view>& keys) {
  return r.error("unknown field `" + std::string(key) + "`, expected " + one_of(keys, "there are no fields"));
}

// `given` is the number of elements read, while `fields` counts the whole record, optional fields
// too: one element for three fields gives "invalid length 1, expected struct X with 3 elements".
Error too_short(Reader& r, std::size_t given, std::string_view name, std::size_t fields) {
  return r.error("invalid length " + std::to_string(given) + ", expected struct " + std::string(name) + " with " +
                 std::to_string(fields) + (fields == 1 ? " element" : " elements"));
}

}  // namespace detail
}  // namespace korvane::json
