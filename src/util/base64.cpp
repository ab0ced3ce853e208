#include "util/base64.hpp"

#include <array>
#include <cstring>

namespace korvane::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table look-up per half of a
// three-byte group keeps the encoder well above 1 GB/s without SIMD.
constexpr auto kPairs = [] {
  std::array<char, 4096 * 2> t{};
  for (std::size_t i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}();

constexpr std::uint8_t kInvalid = 0xFF;
constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

// The count of padding characters of a text whose length is a multiple of four.
std::size_t padding(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  return text[text.size() - 2] == '=' ? 2 : 1;
}

// The 18 bits of a padded last group, or none when they are not canonical.
std::optional<std::uint32_t> padded_group(const unsigned char* q, std::size_t pad) {
  std::uint8_t a = kValues[q[0]], b = kValues[q[1]];
  std::uint8_t c = pad == 1 ? kValues[q[2]] : 0;
  if (a == kInvalid || b == kInvalid || c == kInvalid) return std::nullopt;
  // Bits below the last whole byte must be zero, so each byte string has
  // exactly one accepted text.
  if (pad == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
  return (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
}

}  // namespace

void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  base64_encode_into(bytes, out.data());
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t pad = padding(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() - (pad ? 4 : 0);
  std::uint8_t seen = 0;  // no early exit: one look-up and one or per character
  for (std::size_t i = 0; i < full; ++i) seen |= kValues[s[i]];
  if (seen & 0xC0) return std::nullopt;  // kInvalid has both top bits
  if (pad && !padded_group(s + full, pad)) return std::nullopt;
  return full / 4 * 3 + (pad ? 3 - pad : 0);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t pad = padding(text);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t full = text.size() - (pad ? 4 : 0);
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint8_t a = kValues[s[i]], b = kValues[s[i + 1]], c = kValues[s[i + 2]], d = kValues[s[i + 3]];
    if ((a | b | c | d) & 0xC0) return std::nullopt;  // kInvalid has both top bits
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (pad) {
    auto group = padded_group(s + full, pad);
    if (!group) return std::nullopt;
    const std::uint32_t v = *group;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad == 1) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace korvane::util
