/*
 * Converts between doubles and the bit patterns of narrower floats without losing a bit. The
 * exactness tests build a narrow candidate and accept it only if widening restores the original 64
 * bits, so signed zeros and NaN payloads count as well.
 */
#include "actor-plugin-abi/cbor_float.hpp"

#include <bit>
#include <cmath>

namespace korvane::abi::codec {

double half_to_double(std::uint16_t half) {
  std::uint64_t sign = static_cast<std::uint64_t>(half >> 15) << 63;
  unsigned exp = (half >> 10) & 0x1F;
  std::uint64_t mant = half & 0x3FF;
  if (exp == 0) {
    // Zero and subnormals have no implicit leading bit: the value is mant * 2^-24, so 0x0001 gives
    // 2^-24. Negating afterwards preserves -0.0.
    double v = std::ldexp(static_cast<double>(mant), -24);
    return sign ? -v : v;
  }
  // Moves the exponent bias from 15 to 1023, so 0x3C00 (exponent 15) becomes 1023, which is 1.0.
  // For exponents below 15 the unsigned subtraction wraps and the addition wraps it back.
  std::uint64_t e64 = exp == 0x1F ? 0x7FF : exp - 15 + 1023;
  return std::bit_cast<double>(sign | (e64 << 52) | (mant << 42));
}

std::optional<std::uint16_t> exact_half(double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  auto sign = static_cast<std::uint16_t>((bits >> 63) << 15);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint16_t candidate;
  if (exp == 0x7FF) {
    candidate = static_cast<std::uint16_t>(sign | 0x7C00 | (mant >> 42));
  } else if (exp == 0) {
    if (mant != 0) return std::nullopt;  // double subnormals are far below half's range
    candidate = sign;
  } else {
    int e = exp - 1023;
    if (e > 15 || e < -24) return std::nullopt;
    if (e >= -14) {
      candidate = static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 42));
    } else {
      std::uint64_t full = mant | (std::uint64_t{1} << 52);
      // Half subnormals store the leading bit explicitly, hence the larger shift: for 2^-24, e is
      // -24, the shift is 52 and the candidate is 1.
      candidate = static_cast<std::uint16_t>(sign | (full >> (42 + (-14 - e))));
    }
  }
  // Truncation above is only a candidate: the round trip decides exactness.
  if (std::bit_cast<std::uint64_t>(half_to_double(candidate)) != bits) return std::nullopt;
  return candidate;
}

std::optional<std::uint32_t> exact_single(double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  std::uint32_t candidate;
  if (std::isfinite(value)) {
    // Out of float's range the conversion would be undefined.
    if (std::fabs(value) > 3.4028234663852886e38) return std::nullopt;
    candidate = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    // Bits are compared because a rounded value must be refused: 0.1 changes on its way through
    // float.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<float>(value))) != bits) return std::nullopt;
    return candidate;
  }
  // Infinities and NaNs by hand, so a payload is kept or refused, never quieted.
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  // These 29 bits do not fit in a float. Dropping them could even turn a NaN into an infinity, if
  // they were its only set bits.
  if (mant & ((std::uint64_t{1} << 29) - 1)) return std::nullopt;
  candidate = static_cast<std::uint32_t>((bits >> 63) << 31) | 0x7F800000u | static_cast<std::uint32_t>(mant >> 29);
  return candidate;
}

}  // namespace korvane::abi::codec
