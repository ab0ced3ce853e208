/*
 * Turns bytes into hex text by table look-up; the text overload views its characters as unsigned
 * bytes.
 */
#include "util/hex.hpp"

namespace korvane::util {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0x3A gives '3', then 'a'.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace korvane::util
