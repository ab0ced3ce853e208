// Text helpers shared by every layer: lossy UTF-8 decoding, validation,
// Unicode white space and the one quoting convention of error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::util {

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by one
// U+FFFD (the Unicode "substitution of maximal subparts" practice).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

// Where UTF-8 validation fails: the number of valid bytes before the fault,
// and the length of the invalid sequence (none when the input ends inside a
// sequence that could still be completed).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  // "invalid utf-8 sequence of 1 bytes from index 3" /
  // "incomplete utf-8 byte sequence from index 3"
  std::string message() const;
};
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
// The length of the ASCII run at the start of `bytes` (skipped in blocks:
// file content in Base64 is megabytes of it).
std::size_t ascii_prefix(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view valid_utf8, std::size_t& pos);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// The words of `text` between runs of Unicode white space (no empty words).
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Quoting inside error texts and debug renderings: \" \\ \n \r \t, other
// control characters as \u{..} (lower-case hex, no leading zeros).
std::string escape_debug(std::string_view text);
// escape_debug wrapped in double quotes.
std::string quote_debug(std::string_view text);

}  // namespace korvane::util
