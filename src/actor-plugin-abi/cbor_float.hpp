// Float widths of CBOR: half precision has no C++ type, so its conversions
// live here, with the exactness tests that pick the shortest encoding.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::abi::codec {

double half_to_double(std::uint16_t half);
// The half/single bit pattern that widens back to exactly the same 64-bit
// pattern as `value` (NaN payloads included), or none.
std::optional<std::uint16_t> exact_half(double value);
std::optional<std::uint32_t> exact_single(double value);

}  // namespace korvane::abi::codec
