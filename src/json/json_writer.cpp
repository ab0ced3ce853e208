/*
 * Appends JSON text straight to a string the caller owns. Keys and values pass through `separate`,
 * which decides on the comma from two pieces of state: a stack with one flag per open container,
 * and a mark that a key was just written. `value` walks an nlohmann value recursively over the
 * same public calls. Calls must nest: an end needs its begin, and inside an object a key goes
 * before each value.
 */
#include "json/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "json/json_reader.hpp"

namespace korvane::json {

// In {"a":1,"b":2} the key a clears the container's flag, 1 uses up the key mark, and the key b
// finds the flag cleared and puts the comma. At the top level the stack is empty and nothing is
// written.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  // Comes before the push, because the comma belongs to the parent container.
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  // Set after the name is written; any earlier, `string` would use the mark up on the name itself.
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  // Runs that need no escape go over in one append (file content is
  // megabytes of Base64).
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = i;
    i = json::plain_run(text, i).end;
    out_.append(text.data() + run, i - run);
    // A text may end in a plain run, and then no byte is left to escape.
    if (i == text.size()) break;
    const char c = text[i++];
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:  // the other control characters
        out_ += "\\u00";
        out_.push_back(hex[u >> 4]);
        out_.push_back(hex[u & 0xF]);
    }
  }
  out_.push_back('"');
}

void JsonWriter::unsigned_number(std::uint64_t value) {
  separate();
  char buf[24];
  // The largest 64-bit value has 20 digits, so `buf` is long enough and the error code needs no
  // test.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      // Needed where text is appended directly. Cases that go through `string`, `boolean` or
      // `unsigned_number` leave it to them, as a second call would add a second comma.
      separate();
      out_ += "null";
      break;
    case nlohmann::json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      unsigned_number(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer: {
      separate();
      out_ += std::to_string(v.get<std::int64_t>());
      break;
    }
    case nlohmann::json::value_t::number_float: {
      separate();
      double f = v.get<double>();
      // JSON has no text for these; the reader never produces them.
      out_ += std::isfinite(f) ? json::format_float(f) : "null";
      break;
    }
    case nlohmann::json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      begin_array();
      for (auto byte : v.get_binary()) unsigned_number(byte);
      end_array();
      break;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann's object map compares keys as unsigned bytes: ascending order.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(*it);
      }
      end_object();
      break;
  }
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  JsonWriter writer(out);
  writer.value(value);
  return out;
}

}  // namespace korvane::json
