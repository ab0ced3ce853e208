// Standard Base64: the alphabet A-Z a-z 0-9 + /, padded with "=" to a
// multiple of four characters. Decoding is strict (padding required, no
// white space, unused trailing bits must be zero).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::util {

constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes exactly base64_encoded_size(bytes.size()) characters to `out`.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The bytes, or none when `text` is not canonical padded Base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The number of bytes base64_decode would give, or none when it would refuse
// `text`; nothing is built (file content is megabytes).
std::optional<std::size_t> base64_decoded_size(std::string_view text);

}  // namespace korvane::util
