// Reads one CBOR data item into a value tree. Bytes after the item are left
// unread; nesting of arrays, maps and tags is bounded so hostile input
// cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "actor-plugin-abi/cbor_value.hpp"
#include "util/text.hpp"

namespace korvane::abi::codec {

struct CborReadError {
  std::string reason;
  std::size_t offset = 0;  // where the offending item starts
  // "<reason> at offset <n>"
  std::string message() const;
};

struct CborReadLimits {
  std::size_t max_depth = 256;  // levels of arrays, maps and tags
};

struct CborItem {
  CborValue value;
  std::size_t consumed = 0;  // bytes of the one item read
};

// Accepts every well-formed item except simple values other than false,
// true, null and undefined (read as null), and bignums (tags 2 and 3) that
// do not fit -2^64 .. 2^64-1, which become plain integers when they fit.
std::expected<CborItem, CborReadError> read_cbor_item(std::span<const std::uint8_t> bytes, CborReadLimits limits = {});
std::expected<CborValue, CborReadError> read_cbor(std::span<const std::uint8_t> bytes, CborReadLimits limits = {});

// A forward reader of definite-length items for decoders that go from bytes
// straight to typed values. Each step says only whether the next item has
// the wanted shape, never why not: a caller told "no" leaves the telling to
// read_cbor. Whatever it accepts, read_cbor reads alike.
class CborCursor {
 public:
  explicit CborCursor(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // The argument of a head of `major` with a definite argument (a count, a
  // length or the unsigned value itself).
  std::optional<std::uint64_t> head(unsigned major) {
    if (p_ == end_ || (*p_ >> 5) != major) return std::nullopt;
    unsigned info = *p_ & 0x1F;
    if (info < 24) {
      ++p_;
      return info;
    }
    if (info > 27) return std::nullopt;
    std::size_t len = std::size_t{1} << (info - 24);
    if (remaining() <= len) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= len; ++i) v = (v << 8) | p_[i];
    p_ += len + 1;
    return v;
  }
  // A definite text string of valid UTF-8, viewing the input.
  std::optional<std::string_view> text() {
    auto len = head(3);
    if (!len || *len > remaining()) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(*len));
    if (!util::is_valid_utf8(s)) return std::nullopt;  // skips ASCII runs in blocks itself
    p_ += s.size();
    return s;
  }
  // A definite byte string, viewing the input.
  std::optional<std::span<const std::uint8_t>> bytes() {
    auto len = head(2);
    if (!len || *len > remaining()) return std::nullopt;
    std::span<const std::uint8_t> b(p_, static_cast<std::size_t>(*len));
    p_ += b.size();
    return b;
  }
  std::optional<bool> boolean() {
    if (p_ == end_ || (*p_ != 0xF4 && *p_ != 0xF5)) return std::nullopt;
    return *p_++ == 0xF5;
  }
  // Null or undefined, which the tree reader also reads as null.
  bool null() {
    if (p_ == end_ || (*p_ != 0xF6 && *p_ != 0xF7)) return false;
    ++p_;
    return true;
  }
  // The major type of the next item, or none at the end.
  std::optional<unsigned> peek_major() const {
    if (p_ == end_) return std::nullopt;
    return *p_ >> 5;
  }
  // The next item whole, as a tree, with `depth` containers around it (they
  // count against the default nesting limit as they would in read_cbor).
  std::optional<CborValue> item(std::size_t depth);

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace korvane::abi::codec
