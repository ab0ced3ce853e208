/*
 * Holds what both readers share: the wording of error texts, and the tree building written on top
 * of the pull interface. buffer() makes the virtual calls in grammar order and calls itself for
 * nested values; skip() is buffer() with the tree thrown away. invalid_type() reads a scalar into
 * a node, or takes just the kind of a container, and has describe() word it, with format_float()
 * for doubles. A failed call ends the work at once, and its error is handed up unchanged, position
 * included.
 */
#include "json/json_reader.hpp"

#include <charconv>
#include <system_error>

#include "json/reader_detail.hpp"
#include "util/text.hpp"

namespace korvane::json {

using detail::fail;

std::string Error::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

// ---- words of error texts ----

std::string format_float(double value) {
  // These must leave first: to_chars writes them without the exponent that the code below splits
  // off.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0, so the sign has to come from signbit().
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision to_chars gives the shortest digits that read back as the same double, such
  // as "1.5e+03" for 1500.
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
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // the decimal point sits after kk digits
  // k counts the zeros missing between the last digit and the point: 1500 has digits "15", exp10
  // 3, kk 4 and k 2, which gives "15" + "00" + ".0".
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has "125" and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has kk -2, so two zeros go before the "1". From kk -5 down, as for 1e-6, the exponent
    // form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1.5e-7 has kk -6, and kk - 1 restores the exponent -7. A single digit gets no point, as in
    // "1e300".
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
        // One call per nesting level: over text the reader's limit on open containers stops the
        // recursion, over a tree the tree's own depth does.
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
        // An empty optional marks the end of the object; an empty key "" is a member like the
        // others.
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
  // Building the tree, though it is dropped, puts a skipped value through the same syntax checks
  // as one that is read.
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
    // Named by kind alone, without reading the contents, so an error inside them can't replace
    // this one.
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

}  // namespace korvane::json
