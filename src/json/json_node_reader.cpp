// The in-memory reader: the same pull interface over a buffered tree.
#include "json/json_reader.hpp"

#include "json/reader_detail.hpp"

namespace korvane::json {

using detail::fail;

// ---- NodeReader ----

Error NodeReader::error(std::string message) const { return {std::move(message), std::nullopt}; }
Error NodeReader::expected_value() const { return error("expected value"); }

// Clears next_ on success, so a second read with no has_element() or next_key() in between gets
// the EOF error. On a wrong kind next_ stays set, and the value can still be peeked at or named.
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
  // Needs an open array: back() on an empty stack is undefined.
  auto& f = frames_.back();
  if (f.index >= f.node->items.size()) return false;
  // The index moves on before the element is read, so after two calls it is 2 whether or not the
  // values were taken.
  next_ = &f.node->items[f.index++];
  return true;
}

Status NodeReader::end_array(std::size_t) {
  // A copy, since pop_back() destroys the frame that a reference would point to.
  const auto f = frames_.back();
  frames_.pop_back();
  next_ = nullptr;
  // A record of two fields read from five items stops with index 2, and 2 < 5 gives "invalid
  // length 5".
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

// next_key() has already made the value pending, and a tree holds no separator to check.
Status NodeReader::colon() { return {}; }

Status NodeReader::end_object() {
  frames_.pop_back();
  // Drops a value that next_key() announced but nobody read, so it can't be taken for one of the
  // enclosing container.
  next_ = nullptr;
  return {};
}

}  // namespace korvane::json
