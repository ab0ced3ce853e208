// Reads one CBOR data item into a value tree. Bytes after the item are left
// unread; nesting of arrays, maps and tags is bounded so hostile input
// cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "actor-plugin-abi/cbor_value.hpp"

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

}  // namespace korvane::abi::codec
