// Lower-case hexadecimal dumps of bytes (error texts, token digests).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::util {

// Two lower-case digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace korvane::util
