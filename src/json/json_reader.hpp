// The project's JSON text reader: pulls one JSON value at a time from a text
// (with positions) or from an in-memory value (without), so that every record
// is read by the same rules in both modes (see json_record.hpp).
//
// Positions: line and column are 1-based and name the last byte read when the
// error was found; a byte only looked at (the start of the next token) counts
// as read. Columns count bytes. When that byte is a line feed the position is
// the next line, column 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::json {

inline constexpr std::size_t kMaxDepth = 128;

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;
  std::optional<Position> position;  // only when read from text
  // The message with " at line L column C" when it has a position.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

enum class Kind { Null, Bool, Number, String, Array, Object };

// A JSON number as read: non-negative integers that fit 64 bits are unsigned,
// negative ones that fit are signed, everything else is floating point.
struct Number {
  enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  friend bool operator==(const Number&, const Number&) = default;
};

// A buffered value. Unlike nlohmann::json it keeps member order and repeated
// keys, so a buffered object is read exactly as the text was.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  friend bool operator==(const Node&, const Node&) = default;
};

// Conversions to and from the JSON value type that the rest of the system
// uses; repeated keys keep the later value. Deeper than kMaxDepth fails.
nlohmann::json to_json(const Node& node);
// The same, moving the texts out of `node`.
nlohmann::json to_json(Node&& node);
Result<Node> from_json(const nlohmann::json& value);

// The pull interface. Calls follow the grammar: peek() names the next
// value; arrays are begin_array, has_element/value..., end_array; objects are
// begin_object, next_key/colon/value..., end_object.
class Reader {
 public:
  virtual ~Reader() = default;

  virtual Result<Kind> peek() = 0;
  virtual Status null() = 0;
  virtual Result<bool> boolean() = 0;
  virtual Result<Number> number() = 0;
  virtual Result<std::string> string() = 0;

  virtual Status begin_array() = 0;
  virtual Result<bool> has_element() = 0;
  // After `read` elements: the array must end here. A record read from an
  // array calls it with elements left; the two modes word that differently.
  virtual Status end_array(std::size_t read) = 0;

  virtual Status begin_object() = 0;
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Status colon() = 0;
  virtual Status end_object() = 0;

  // An error found at the current place.
  virtual Error error(std::string message) const = 0;
  // "expected value" where a value of another shape stands.
  virtual Error expected_value() const = 0;

  // The next value as a tree, or skipped.
  Result<Node> buffer();
  Status skip();

  // "invalid type: <what is there>, expected <expected>"; reads a scalar to
  // name it (a syntax error inside it wins).
  Error invalid_type(std::string_view expected);
};

// Reads text. finish() checks that only white space follows the value.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  Result<Kind> peek() override;
  Status null() override;
  Result<bool> boolean() override;
  Result<Number> number() override;
  Result<std::string> string() override;
  Status begin_array() override;
  Result<bool> has_element() override;
  Status end_array(std::size_t read) override;
  Status begin_object() override;
  Result<std::optional<std::string>> next_key() override;
  Status colon() override;
  Status end_object() override;
  Error error(std::string message) const override;
  Error expected_value() const override;

  Status finish();

 private:
  Error error_at(std::size_t end, std::string message) const;
  Error peek_error(std::string message) const;
  std::optional<char> skip_white();
  Status ident(std::string_view rest);
  Status enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // per open array/object: no element read yet
};

// Reads an in-memory tree (no positions). The tree must outlive the reader.
class NodeReader final : public Reader {
 public:
  explicit NodeReader(const Node& root) : next_(&root) {}

  Result<Kind> peek() override;
  Status null() override;
  Result<bool> boolean() override;
  Result<Number> number() override;
  Result<std::string> string() override;
  Status begin_array() override;
  Result<bool> has_element() override;
  Status end_array(std::size_t read) override;
  Status begin_object() override;
  Result<std::optional<std::string>> next_key() override;
  Status colon() override;
  Status end_object() override;
  Error error(std::string message) const override;
  Error expected_value() const override;

 private:
  struct Frame {
    const Node* node;
    std::size_t index;
  };
  Result<const Node*> take(Kind kind);

  const Node* next_;
  std::vector<Frame> frames_;
};

// The bytes from `from` on that a JSON string holds as they are (not the
// quote, the backslash or a control character): where they end, and
// whether any of them is not ASCII.
struct PlainRun {
  std::size_t end;
  bool non_ascii;
};
PlainRun plain_run(std::string_view text, std::size_t from);

// Words of error texts.
// "integer `5`", "floating point `1.5`", "string \"x\"", "null", "map", ...
std::string describe(const Node& scalar_or_container);
std::string describe(const Number& number);
// Shortest text that reads back as the same double, in the reader's style:
// "1.0", "0.001", "1e300", "1.5e-7".
std::string format_float(double value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when empty.
std::string one_of(const std::vector<std::string_view>& names, std::string_view none);

// Reads one whole text with `read` and checks that nothing but white space
// follows the value.
template <class F>
auto read_text(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  TextReader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// Reads from an in-memory value.
template <class F>
auto read_in_memory(const nlohmann::json& value, F&& read) -> decltype(read(std::declval<Reader&>())) {
  auto node = from_json(value);
  if (!node) return std::unexpected(std::move(node.error()));
  NodeReader reader(*node);
  return read(reader);
}

}  // namespace korvane::json
