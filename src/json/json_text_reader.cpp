// The text reader: positions, the nesting limit and the exact error texts.
#include "json/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "json/reader_detail.hpp"
#include "util/text.hpp"

namespace korvane::json {

using detail::fail;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit; hex4 in string() relies on the negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four bytes: U+20AC takes the three-byte branch and becomes E2 82
// AC. Surrogates are not filtered here, so string() has to pair or refuse them before it calls
// this.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// Works in three passes with blocks of 32, 8 and 1 bytes. The wider passes stop at the start of
// the first block that holds a stop byte, and the last pass finds its exact place. `from` may
// equal the size, which gives an empty run, but must not exceed it.
PlainRun plain_run(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  // Eight bytes at a time: a word holds none of the three kinds of stop
  // byte when no byte of it is zero after xor with '"' or '\\', and none
  // is below 0x20 (the exact any-byte tests of word arithmetic).
  constexpr std::uint64_t ones = 0x0101010101010101ULL, tops = 0x8080808080808080ULL;
  // Subtracting one sets the top bit of a zero byte, and ~w rules out bytes that had it set
  // already. A borrow can mark a higher byte wrongly, but only above a real zero, so the yes or no
  // for the whole word is right.
  auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & tops; };
  std::uint64_t seen = 0;
  // Thirty-two at a time first, with compares only: a file's content is
  // megabytes of one string.
  using V = unsigned char __attribute__((vector_size(16)));
  // Gathers the bits of the bytes passed over, so that one test at the end tells whether any had
  // its top bit set.
  V high{};
  for (; i + 32 <= n; i += 32) {
    V a, b;
    // Copied with memcpy because p + i need not be aligned for a vector or a word.
    std::memcpy(&a, p + i, 16);
    std::memcpy(&b, p + i + 16, 16);
    // Each compare fills a matching byte with ones, so `stop` is zero just when none of the 32
    // bytes ends the run.
    const V stop = (V)((a < 0x20) | (a == '"') | (a == '\\') | (b < 0x20) | (b == '"') | (b == '\\'));
    std::uint64_t lo, hi;
    std::memcpy(&lo, &stop, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&stop) + 8, 8);
    // Leaves before the block is added to `high`: bytes beyond the closing quote must not count as
    // part of this string.
    if (lo | hi) break;
    high |= a | b;
  }
  {
    std::uint64_t lo, hi;
    std::memcpy(&lo, &high, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&high) + 8, 8);
    seen = lo | hi;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The third term finds bytes below 0x20: taking 0x20 away sets their top bit, and ~w leaves
    // out bytes from 0x80 up, which belong to the run.
    if (has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & tops)) break;
    seen |= w;
  }
  // Handles the last few bytes of the text, or walks through the block that stopped a wider pass
  // up to the stop byte itself.
  for (; i < n && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\'; ++i) seen |= p[i];
  return {i, (seen & tops) != 0};
}

// ---- TextReader ----

Error TextReader::error_at(std::size_t end, std::string message) const {
  // peek_error() passes pos_ + 1, which at the end of the text lies one past it.
  end = std::min(end, text_.size());
  auto head = text_.substr(0, end);
  auto nl = head.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return {std::move(message), Position{line, end - line_start}};
}

Error TextReader::error(std::string message) const { return error_at(pos_, std::move(message)); }
// For a byte that was looked at but not consumed: error() ends at the last byte taken, this one
// counts the byte at pos_ as well.
Error TextReader::peek_error(std::string message) const { return error_at(pos_ + 1, std::move(message)); }
Error TextReader::expected_value() const { return peek_error("expected value"); }

// Returns the next byte without consuming it, or nothing at the end of the text. Callers step over
// the byte themselves once they accept it.
std::optional<char> TextReader::skip_white() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// Decides by the first byte alone and moves past white space only, so it can be repeated. A
// misspelt word such as "nul" still peeks as Null and fails when it is read.
Result<Kind> TextReader::peek() {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (*c == '-' || is_digit(*c)) return Kind::Number;
      return fail(peek_error("expected value"));
  }
}

// `rest` is the word without its first letter, which the caller has already consumed. The wrong
// byte is consumed before the compare, so error() points at it.
Status TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    char got = text_[pos_++];
    if (got != want) return fail(error("expected ident"));
  }
  return {};
}

Status TextReader::null() {
  // An empty optional is unequal to any char, so the end of the text takes this branch too.
  if (skip_white() != 'n') return fail(expected_value());
  ++pos_;
  return ident("ull");
}

Result<bool> TextReader::boolean() {
  auto c = skip_white();
  if (c != 't' && c != 'f') return fail(expected_value());
  ++pos_;
  if (auto s = ident(*c == 't' ? "rue" : "alse"); !s) return fail(std::move(s.error()));
  return *c == 't';
}

Result<Number> TextReader::number() {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  const std::size_t start = pos_;
  bool negative = false;
  if (*c == '-') {
    negative = true;
    ++pos_;
  }
  // Gives nothing at the end of the text, so compares such as at() == '.' are simply false there.
  auto at = [&]() -> std::optional<char> {
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
  };
  auto first = at();
  if (!first || !is_digit(*first)) {
    if (first) ++pos_;  // the offending byte is read
    return fail(error("invalid number"));
  }
  ++pos_;
  if (*first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the "1".
    if (auto next = at(); next && is_digit(*next)) return fail(peek_error("invalid number"));
  } else {
    while (at() && is_digit(*at())) ++pos_;
  }
  bool is_float = false;
  if (at() == '.') {
    is_float = true;
    ++pos_;
    if (!at()) return fail(peek_error("EOF while parsing a value"));
    if (!is_digit(*at())) return fail(peek_error("invalid number"));
    while (at() && is_digit(*at())) ++pos_;
  }
  if (at() == 'e' || at() == 'E') {
    is_float = true;
    ++pos_;
    if (at() == '+' || at() == '-') ++pos_;
    if (!at()) return fail(error("EOF while parsing a value"));
    if (!is_digit(*at())) {
      ++pos_;
      return fail(error("invalid number"));
    }
    while (at() && is_digit(*at())) ++pos_;
  }
  std::string_view literal = text_.substr(start, pos_ - start);
  auto digits = negative ? literal.substr(1) : literal;
  if (!is_float) {
    // An integer too large for 64 bits makes from_chars fail and falls through to the double
    // below: 18446744073709551616 is read as a Float.
    std::uint64_t u = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (res.ec == std::errc()) {
      if (!negative) return Number{Number::Type::Unsigned, u, 0, 0};
      // Minus zero has no integer form, so "-0" becomes a Float to keep its sign.
      if (u == 0) return Number{Number::Type::Float, 0, 0, -0.0};
      // The bound admits the lowest int64, whose magnitude is 2^63. The negation is done unsigned,
      // where it wraps instead of overflowing: for "-5", 0 - u is 2^64 - 5, and the cast makes it
      // -5.
      if (u <= (std::uint64_t{1} << 63))
        return Number{Number::Type::Signed, 0, static_cast<std::int64_t>(0 - u), 0};
    }
  }
  double f = 0;
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), f);
  // from_chars reports too large and too small with the same code and leaves f as it was, so the
  // literal itself has to tell which one it is.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero.
    auto mantissa_end = digits.find_first_of("eE");
    auto mantissa = digits.substr(0, mantissa_end);
    int exponent = 0;
    if (mantissa_end != std::string_view::npos) {
      auto e = digits.substr(mantissa_end + 1);
      if (!e.empty() && e.front() == '+') e.remove_prefix(1);
      auto er = std::from_chars(e.data(), e.data() + e.size(), exponent);
      if (er.ec != std::errc()) exponent = e.starts_with('-') ? -1000000 : 1000000;
    }
    auto point = mantissa.find('.');
    auto int_part = mantissa.substr(0, point);
    auto nz = int_part.find_first_not_of('0');
    // Counts the integer digits after leading zeros. "12e400" gives 2, and 400 + 2 > 0 means too
    // large; "1e-400" gives 1, and -400 + 1 is negative, so it becomes zero.
    long magnitude = nz == std::string_view::npos ? 0 : static_cast<long>(int_part.size() - nz);
    if (magnitude > 0 && static_cast<long>(exponent) + magnitude > 0)
      return fail(error("number out of range"));
    if (magnitude == 0 && exponent > 0) {
      // 0.000ddd e+N: count the leading zeros of the fraction.
      auto frac = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
      // "0.001e400" has two leading zeros in the fraction, and 400 - 2 > 0 means too large.
      auto fnz = frac.find_first_not_of('0');
      if (fnz != std::string_view::npos && static_cast<long>(exponent) - static_cast<long>(fnz) > 0)
        return fail(error("number out of range"));
    }
    // The sign survives underflow: "-1e-400" reads as -0.0.
    f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail(error("invalid number"));
  }
  if (std::isinf(f)) return fail(error("number out of range"));
  return Number{Number::Type::Float, 0, 0, f};
}

// Also reads the keys for next_key(). The result holds the decoded bytes, with escapes replaced
// and the quotes left out.
Result<std::string> TextReader::string() {
  if (skip_white() != '"') return fail(expected_value());
  ++pos_;
  std::string out;
  // Only raw bytes can be invalid UTF-8 (escapes always yield whole code
  // points), so a text without raw bytes above 0x7F needs no check.
  bool non_ascii = false;
  for (;;) {
    // Bytes that stand for themselves go over in one append: file content
    // is megabytes of Base64 without a single escape.
    const auto run = plain_run(text_, pos_);
    out.append(text_.data() + pos_, run.end - pos_);
    pos_ = run.end;
    non_ascii |= run.non_ascii;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    // The run ended at a quote, a control character or a backslash. The two tests below deal with
    // the first two, so past them the byte is a backslash.
    char c = text_[pos_++];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20)
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits. A wrong one is consumed before the error, so the position
        // names it.
        auto hex4 = [&]() -> Result<char32_t> {
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
            int h = hex_value(text_[pos_++]);
            if (h < 0) return fail(error("invalid escape"));
            v = v * 16 + static_cast<char32_t>(h);
          }
          return v;
        };
        auto unit = hex4();
        if (!unit) return fail(std::move(unit.error()));
        char32_t cp = *unit;
        // The second half of a surrogate pair can't come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
            return fail(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return fail(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          // Joins the ten low bits of each half: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
          // = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
  // Checked once over the whole string, so the error position is that of the closing quote and not
  // of the bad byte.
  if (non_ascii && !util::is_valid_utf8(out)) return fail(error("invalid unicode code point"));
  return out;
}

// Expects pos_ on the opening bracket. first_ has one entry per open container, so its size is the
// depth: the 128th opens, the 129th fails with nothing changed. This also bounds the recursion of
// buffer().
Status TextReader::enter() {
  if (first_.size() >= kMaxDepth) return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

Status TextReader::begin_array() {
  if (skip_white() != '[') return fail(expected_value());
  return enter();
}

Result<bool> TextReader::has_element() {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing a list"));
  // The bracket is left in place for end_array() to consume.
  if (*c == ']') return false;
  // No comma is due before the first element. For "[,1]" this returns true, and reading the value
  // then fails on the comma.
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return fail(peek_error("expected `,` or `]`"));
  ++pos_;
  auto next = skip_white();
  if (!next) return fail(peek_error("EOF while parsing a value"));
  // Caught here, since true would send the caller on to read a value at the bracket.
  if (*next == ']') return fail(peek_error("trailing comma"));
  return true;
}

// Must close what begin_array() opened, as it pops the entry that enter() pushed. A record of two
// fields read from "[1,2,3]" arrives here at the second comma and gets "trailing characters".
Status TextReader::end_array(std::size_t) {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    ++pos_;
    first_.pop_back();
    return {};
  }
  if (*c == ',') {
    ++pos_;
    // Looks past the comma just to choose the wording: "[1,2,]" is a trailing comma, not an extra
    // element.
    if (skip_white() == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

Status TextReader::begin_object() {
  if (skip_white() != '{') return fail(expected_value());
  return enter();
}

Result<std::optional<std::string>> TextReader::next_key() {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  // As in has_element(), the closing brace stays for end_object().
  if (*c == '}') return std::optional<std::string>{};
  if (first_.back()) {
    first_.back() = false;
    // The quote is tested here, so that a key of another kind gets this message and not the
    // "expected value" of string().
    if (*c != '"') return fail(peek_error("key must be a string"));
  } else if (*c == ',') {
    ++pos_;
    auto next = skip_white();
    if (!next) return fail(peek_error("EOF while parsing a value"));
    if (*next == '}') return fail(peek_error("trailing comma"));
    if (*next != '"') return fail(peek_error("key must be a string"));
  } else {
    return fail(peek_error("expected `,` or `}`"));
  }
  auto key = string();
  if (!key) return fail(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

// Has to be called between next_key() and the value: peek() would refuse the colon as the start of
// a value.
Status TextReader::colon() {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c != ':') return fail(peek_error("expected `:`"));
  ++pos_;
  return {};
}

// After next_key() has returned no key the brace is next; the other branches serve a caller that
// stops before the last member.
Status TextReader::end_object() {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    ++pos_;
    first_.pop_back();
    return {};
  }
  if (*c == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

Status TextReader::finish() {
  // Tests whether a byte is there, not its value, so a zero byte after the value is refused as
  // well.
  if (skip_white()) return fail(peek_error("trailing characters"));
  return {};
}

}  // namespace korvane::json
