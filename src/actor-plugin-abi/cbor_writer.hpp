// Plain CBOR writer: heads of minimal length, floats in the shortest exact
// width, real byte strings. The JSON-compatible encoder, the HTTP reply
// record and the re-encoding of decoded trees are built on it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "actor-plugin-abi/cbor_value.hpp"

namespace korvane::abi::codec {

class CborWriter {
 public:
  explicit CborWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void write_head(unsigned major, std::uint64_t argument);
  void write_u64(std::uint64_t v) { write_head(0, v); }
  void write_i64(std::int64_t v) {
    if (v < 0) write_head(1, ~static_cast<std::uint64_t>(v));
    else write_head(0, static_cast<std::uint64_t>(v));
  }
  void write_integer(CborInteger v) { write_head(v.negative ? 1 : 0, v.bits); }
  // Shortest of half, single and double precision that keeps the exact bits.
  void write_f64(double v);
  void write_bool(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void write_null() { out_.push_back(0xF6); }
  void write_text(std::string_view text);
  void write_byte_string(std::span<const std::uint8_t> bytes);
  void begin_array(std::uint64_t count) { write_head(4, count); }
  void begin_map(std::uint64_t count) { write_head(5, count); }
  void begin_indefinite_map() { out_.push_back(0xBF); }
  void write_break() { out_.push_back(0xFF); }
  void write_tag(std::uint64_t number) { write_head(6, number); }
  // A decoded tree, definite forms throughout (reads back to the same tree).
  void write_value(const CborValue& v);

  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

std::vector<std::uint8_t> encode_cbor(const CborValue& v);

}  // namespace korvane::abi::codec
