#include "actor-plugin-abi/cbor_writer.hpp"

#include <bit>

#include "actor-plugin-abi/cbor_float.hpp"

namespace korvane::abi::codec {
namespace {

template <class U>
void put_be(std::vector<std::uint8_t>& out, U v) {
  for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

void CborWriter::write_head(unsigned major, std::uint64_t a) {
  auto m = static_cast<std::uint8_t>(major << 5);
  if (a < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | a));
  } else if (a < 0x100) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<std::uint8_t>(a));
  } else if (a < 0x10000) {
    out_.push_back(m | 25);
    put_be(out_, static_cast<std::uint16_t>(a));
  } else if (a < 0x100000000) {
    out_.push_back(m | 26);
    put_be(out_, static_cast<std::uint32_t>(a));
  } else {
    out_.push_back(m | 27);
    put_be(out_, a);
  }
}

void CborWriter::write_f64(double v) {
  if (auto h = exact_half(v)) {
    out_.push_back(0xF9);
    put_be(out_, *h);
  } else if (auto s = exact_single(v)) {
    out_.push_back(0xFA);
    put_be(out_, *s);
  } else {
    out_.push_back(0xFB);
    put_be(out_, std::bit_cast<std::uint64_t>(v));
  }
}

void CborWriter::write_text(std::string_view text) {
  write_head(3, text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());  // same element type: one memmove
  out_.insert(out_.end(), p, p + text.size());
}

void CborWriter::write_byte_string(std::span<const std::uint8_t> bytes) {
  write_head(2, bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void CborWriter::write_value(const CborValue& v) {
  using K = CborValue::Kind;
  switch (v.kind()) {
    case K::null: write_null(); break;
    case K::boolean: write_bool(*v.as_bool()); break;
    case K::integer: write_integer(*v.as_integer()); break;
    case K::floating: write_f64(*v.as_float()); break;
    case K::text: write_text(*v.as_text()); break;
    case K::bytes: write_byte_string(v.as_bytes()->data); break;
    case K::array:
      begin_array(v.as_array()->size());
      for (const auto& e : *v.as_array()) write_value(e);
      break;
    case K::map:
      begin_map(v.as_map()->size());
      for (const auto& [key, value] : *v.as_map()) {
        write_value(key);
        write_value(value);
      }
      break;
    case K::tag:
      write_tag(v.as_tag()->number());
      write_value(v.as_tag()->value());
      break;
  }
}

std::vector<std::uint8_t> encode_cbor(const CborValue& v) {
  std::vector<std::uint8_t> out;
  CborWriter(out).write_value(v);
  return out;
}

}  // namespace korvane::abi::codec
