#include "json/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "util/text.hpp"

namespace korvane::vmconfig::json {

namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

Result<Node> from_json_at(const nlohmann::json& value, std::size_t depth) {
  Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      node.kind = Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      node.kind = Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.kind = Kind::Number;
      node.number = {Number::Type::Unsigned, value.get<std::uint64_t>(), 0, 0};
      break;
    case nlohmann::json::value_t::number_integer: {
      node.kind = Kind::Number;
      auto i = value.get<std::int64_t>();
      node.number = i >= 0 ? Number{Number::Type::Unsigned, static_cast<std::uint64_t>(i), 0, 0}
                           : Number{Number::Type::Signed, 0, i, 0};
      break;
    }
    case nlohmann::json::value_t::number_float:
      node.kind = Kind::Number;
      node.number = {Number::Type::Float, 0, 0, value.get<double>()};
      break;
    case nlohmann::json::value_t::string:
      node.kind = Kind::String;
      node.text = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
      node.kind = Kind::Array;
      for (auto byte : value.get_binary()) {
        Node item;
        item.kind = Kind::Number;
        item.number.u = byte;
        node.items.push_back(std::move(item));
      }
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      if (depth >= kMaxDepth) return fail({"recursion limit exceeded", std::nullopt});
      bool is_array = value.is_array();
      node.kind = is_array ? Kind::Array : Kind::Object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto child = from_json_at(*it, depth + 1);
        if (!child) return child;
        if (is_array)
          node.items.push_back(std::move(*child));
        else
          node.members.emplace_back(it.key(), std::move(*child));
      }
      break;
    }
  }
  return node;
}

}  // namespace

PlainRun plain_run(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  // Eight bytes at a time: a word holds none of the three kinds of stop
  // byte when no byte of it is zero after xor with '"' or '\\', and none
  // is below 0x20 (the exact any-byte tests of word arithmetic).
  constexpr std::uint64_t ones = 0x0101010101010101ULL, tops = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & tops; };
  std::uint64_t seen = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & tops)) break;
    seen |= w;
  }
  for (; i < n && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\'; ++i) seen |= p[i];
  return {i, (seen & tops) != 0};
}

std::string Error::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

namespace {

// One body for both: texts and keys are copied, or moved out of an rvalue.
template <class N>
nlohmann::json node_to_json(N&& node) {
  constexpr bool move = !std::is_lvalue_reference_v<N>;
  auto take = [](auto& v) -> decltype(auto) {
    if constexpr (move)
      return std::move(v);
    else
      return std::as_const(v);
  };
  switch (node.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return node.boolean;
    case Kind::Number:
      switch (node.number.type) {
        case Number::Type::Unsigned:
          return node.number.u;
        case Number::Type::Signed:
          return node.number.i;
        case Number::Type::Float:
          return node.number.f;
      }
      return nullptr;
    case Kind::String:
      return take(node.text);
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (auto& item : node.items) out.push_back(node_to_json(take(item)));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (auto& [key, value] : node.members) out[take(key)] = node_to_json(take(value));
      return out;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::json to_json(const Node& node) { return node_to_json(node); }
nlohmann::json to_json(Node&& node) { return node_to_json(std::move(node)); }

Result<Node> from_json(const nlohmann::json& value) { return from_json_at(value, 0); }

// ---- words of error texts ----

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  auto exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // the decimal point sits after kk digits
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Number& number) {
  switch (number.type) {
    case Number::Type::Unsigned:
      return "integer `" + std::to_string(number.u) + "`";
    case Number::Type::Signed:
      return "integer `" + std::to_string(number.i) + "`";
    case Number::Type::Float:
      return "floating point `" + format_float(number.f) + "`";
  }
  return {};
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return describe(node.number);
    case Kind::String:
      return "string " + util::quote_debug(node.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return {};
}

std::string one_of(const std::vector<std::string_view>& names, std::string_view none) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
      }
      return out;
    }
  }
}

// ---- Reader ----

Result<Node> Reader::buffer() {
  auto kind = peek();
  if (!kind) return fail(std::move(kind.error()));
  Node node;
  node.kind = *kind;
  switch (*kind) {
    case Kind::Null:
      if (auto s = null(); !s) return fail(std::move(s.error()));
      break;
    case Kind::Bool: {
      auto b = boolean();
      if (!b) return fail(std::move(b.error()));
      node.boolean = *b;
      break;
    }
    case Kind::Number: {
      auto n = number();
      if (!n) return fail(std::move(n.error()));
      node.number = *n;
      break;
    }
    case Kind::String: {
      auto s = string();
      if (!s) return fail(std::move(s.error()));
      node.text = std::move(*s);
      break;
    }
    case Kind::Array: {
      if (auto s = begin_array(); !s) return fail(std::move(s.error()));
      for (;;) {
        auto more = has_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto item = buffer();
        if (!item) return item;
        node.items.push_back(std::move(*item));
      }
      if (auto s = end_array(node.items.size()); !s) return fail(std::move(s.error()));
      break;
    }
    case Kind::Object: {
      if (auto s = begin_object(); !s) return fail(std::move(s.error()));
      for (;;) {
        auto key = next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        if (auto s = colon(); !s) return fail(std::move(s.error()));
        auto value = buffer();
        if (!value) return value;
        node.members.emplace_back(std::move(**key), std::move(*value));
      }
      if (auto s = end_object(); !s) return fail(std::move(s.error()));
      break;
    }
  }
  return node;
}

Status Reader::skip() {
  auto node = buffer();
  if (!node) return fail(std::move(node.error()));
  return {};
}

Error Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind.error());
  Node found;
  found.kind = *kind;
  switch (*kind) {
    case Kind::Null:
      if (auto s = null(); !s) return std::move(s.error());
      break;
    case Kind::Bool: {
      auto b = boolean();
      if (!b) return std::move(b.error());
      found.boolean = *b;
      break;
    }
    case Kind::Number: {
      auto n = number();
      if (!n) return std::move(n.error());
      found.number = *n;
      break;
    }
    case Kind::String: {
      auto s = string();
      if (!s) return std::move(s.error());
      found.text = std::move(*s);
      break;
    }
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// ---- TextReader ----

Error TextReader::error_at(std::size_t end, std::string message) const {
  end = std::min(end, text_.size());
  auto head = text_.substr(0, end);
  auto nl = head.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return {std::move(message), Position{line, end - line_start}};
}

Error TextReader::error(std::string message) const { return error_at(pos_, std::move(message)); }
Error TextReader::peek_error(std::string message) const { return error_at(pos_ + 1, std::move(message)); }
Error TextReader::expected_value() const { return peek_error("expected value"); }

std::optional<char> TextReader::skip_white() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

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

Status TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    char got = text_[pos_++];
    if (got != want) return fail(error("expected ident"));
  }
  return {};
}

Status TextReader::null() {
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
    std::uint64_t u = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (res.ec == std::errc()) {
      if (!negative) return Number{Number::Type::Unsigned, u, 0, 0};
      if (u == 0) return Number{Number::Type::Float, 0, 0, -0.0};
      if (u <= (std::uint64_t{1} << 63))
        return Number{Number::Type::Signed, 0, static_cast<std::int64_t>(0 - u), 0};
    }
  }
  double f = 0;
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), f);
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
    long magnitude = nz == std::string_view::npos ? 0 : static_cast<long>(int_part.size() - nz);
    if (magnitude > 0 && static_cast<long>(exponent) + magnitude > 0)
      return fail(error("number out of range"));
    if (magnitude == 0 && exponent > 0) {
      // 0.000ddd e+N: count the leading zeros of the fraction.
      auto frac = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
      auto fnz = frac.find_first_not_of('0');
      if (fnz != std::string_view::npos && static_cast<long>(exponent) - static_cast<long>(fnz) > 0)
        return fail(error("number out of range"));
    }
    f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail(error("invalid number"));
  }
  if (std::isinf(f)) return fail(error("number out of range"));
  return Number{Number::Type::Float, 0, 0, f};
}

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
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
  if (non_ascii && !util::is_valid_utf8(out)) return fail(error("invalid unicode code point"));
  return out;
}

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
  if (*c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return fail(peek_error("expected `,` or `]`"));
  ++pos_;
  auto next = skip_white();
  if (!next) return fail(peek_error("EOF while parsing a value"));
  if (*next == ']') return fail(peek_error("trailing comma"));
  return true;
}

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
  if (*c == '}') return std::optional<std::string>{};
  if (first_.back()) {
    first_.back() = false;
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

Status TextReader::colon() {
  auto c = skip_white();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c != ':') return fail(peek_error("expected `:`"));
  ++pos_;
  return {};
}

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
  if (skip_white()) return fail(peek_error("trailing characters"));
  return {};
}

// ---- NodeReader ----

Error NodeReader::error(std::string message) const { return {std::move(message), std::nullopt}; }
Error NodeReader::expected_value() const { return error("expected value"); }

Result<const Node*> NodeReader::take(Kind kind) {
  if (!next_) return fail(error("EOF while parsing a value"));
  if (next_->kind != kind) return fail(expected_value());
  const Node* node = next_;
  next_ = nullptr;
  return node;
}

Result<Kind> NodeReader::peek() {
  if (!next_) return fail(error("EOF while parsing a value"));
  return next_->kind;
}

Status NodeReader::null() {
  auto n = take(Kind::Null);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<bool> NodeReader::boolean() {
  auto n = take(Kind::Bool);
  if (!n) return fail(std::move(n.error()));
  return (*n)->boolean;
}

Result<Number> NodeReader::number() {
  auto n = take(Kind::Number);
  if (!n) return fail(std::move(n.error()));
  return (*n)->number;
}

Result<std::string> NodeReader::string() {
  auto n = take(Kind::String);
  if (!n) return fail(std::move(n.error()));
  return (*n)->text;
}

Status NodeReader::begin_array() {
  auto n = take(Kind::Array);
  if (!n) return fail(std::move(n.error()));
  frames_.push_back({*n, 0});
  return {};
}

Result<bool> NodeReader::has_element() {
  auto& f = frames_.back();
  if (f.index >= f.node->items.size()) return false;
  next_ = &f.node->items[f.index++];
  return true;
}

Status NodeReader::end_array(std::size_t) {
  const auto f = frames_.back();
  frames_.pop_back();
  next_ = nullptr;
  if (f.index < f.node->items.size())
    return fail(error("invalid length " + std::to_string(f.node->items.size()) +
                      ", expected fewer elements in array"));
  return {};
}

Status NodeReader::begin_object() {
  auto n = take(Kind::Object);
  if (!n) return fail(std::move(n.error()));
  frames_.push_back({*n, 0});
  return {};
}

Result<std::optional<std::string>> NodeReader::next_key() {
  auto& f = frames_.back();
  if (f.index >= f.node->members.size()) return std::optional<std::string>{};
  const auto& member = f.node->members[f.index++];
  next_ = &member.second;
  return std::optional<std::string>(member.first);
}

Status NodeReader::colon() { return {}; }

Status NodeReader::end_object() {
  frames_.pop_back();
  next_ = nullptr;
  return {};
}

}  // namespace korvane::vmconfig::json
