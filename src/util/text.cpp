/*
 * Scans UTF-8 byte by byte for decoding, validation, white-space splitting and quoting. One
 * classifier judges each non-ASCII sequence for both the lossy decoder and the validator, so the
 * two agree on where a fault starts and how long it is. ASCII runs skip the classifier. The
 * white-space functions build on a decoder that does no checking, so their input must already be
 * valid UTF-8.
 */
#include "util/text.hpp"

#include <cstdio>
#include <cstring>

namespace korvane::util {
namespace {

// Length of the valid sequence starting at bytes[i], or the length of the
// maximal invalid subpart as a negative number (at least 1).
long classify(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char b = s[i];
  if (b < 0x80) return 1;
  std::size_t need;
  // Only the second byte has a narrower range: E0 and F0 raise the lower bound to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates, and F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (always overlong) and F5 upwards cannot start a
    // sequence, so each is a fault of one byte.
    return -1;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // The offset of a million marks input that ended too early while keeping the byte count: E2 82
    // at the end gives -1000002. Both callers test against the same number, so it must change in
    // all places together.
    if (i + k >= n) return -static_cast<long>(k) - 1000000;  // truncated at end
    unsigned char c = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is looked at again as a possible start: in E2 28
    // only E2 is bad and "(" survives.
    if (c < l || c > h) return -static_cast<long>(k);
  }
  return static_cast<long>(need + 1);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    // Fast path for ASCII runs.
    std::size_t j = i;
    while (j < n && s[j] < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= n) break;
    long r = classify(s, n, i);
    if (r > 0) {
      out.append(bytes.data() + i, static_cast<std::size_t>(r));
      i += static_cast<std::size_t>(r);
    } else {
      // Both negative forms come back to a plain byte count of at least 1, which keeps the loop
      // moving.
      long bad = r <= -1000000 ? -(r + 1000000) : -r;
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(bad);
    }
  }
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Narrows down in three steps of 64, 8 and 1 bytes. A block holding a high bit is left unconsumed,
// so the next finer loop finds the exact spot: with the first non-ASCII byte at 70 of 200, the
// steps stop at 64, 64 and 70.
std::size_t ascii_prefix(std::string_view bytes) {
  using V = unsigned char __attribute__((vector_size(16)));
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V v[4];
    std::memcpy(v, p + i, 64);
    const V any = v[0] | v[1] | v[2] | v[3];
    std::uint64_t lo, hi;
    std::memcpy(&lo, &any, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&any) + 8, 8);
    if ((lo | hi) & kHigh) break;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kHigh) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      // The byte at i is ASCII, so this advances by at least one.
      i += ascii_prefix(bytes.substr(i));
      continue;
    }
    long r = classify(s, n, i);
    if (r > 0) {
      i += static_cast<std::size_t>(r);
      continue;
    }
    Utf8Error e;
    e.valid_up_to = i;
    // Left unset for truncated input, which is how message() picks its "incomplete" wording.
    if (r > -1000000) e.error_len = static_cast<std::size_t>(-r);
    return e;
  }
  return std::nullopt;
}

std::string Utf8Error::message() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// The lead byte alone decides the length, and pos must lie inside the text. For C3 A9 the result
// is (0x03 << 6) | 0x29 = 0xE9, and pos moves by 2.
char32_t next_code_point(std::string_view t, std::size_t& pos) {
  auto b = static_cast<unsigned char>(t[pos]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len && pos + k < t.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(t[pos + k]) & 0x3F);
  pos += len;
  return c;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    // Decoding moves pos past the character, so its start is kept here as the end of a word or the
    // beginning of one. The views returned point into s and live no longer than its storage.
    const std::size_t at = pos;
    const bool space = is_unicode_whitespace(next_code_point(s, pos));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = start;
    if (!is_unicode_whitespace(next_code_point(text, p))) break;
    start = p;
  }
  // Decoding only runs forwards, so the end is found by remembering the position after the last
  // non-space character. For " a b " start is 1 and end becomes 2, then 4, giving "a b"; text of
  // white space alone gives an empty view.
  std::size_t end = start;
  for (std::size_t p = start; p < text.size();) {
    bool ws = is_unicode_whitespace(next_code_point(text, p));
    if (!ws) end = p;
  }
  return text.substr(start, end - start);
}

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters and UTF-8
    // sequences pass through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string quote_debug(std::string_view text) { return "\"" + escape_debug(text) + "\""; }

}  // namespace korvane::util
