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

// Each symbol's six bits already in place for its position in a group.
constexpr auto kShifted = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::size_t pos = 0; pos < 4; ++pos)
    for (std::size_t c = 0; c < 256; ++c)
      t[pos][c] = kValues[c] == kInvalid ? 0 : std::uint32_t{kValues[c]} << (18 - 6 * pos);
  return t;
}();

// Every one of the `n` characters is of the alphabet. Sixteen at a time
// with compares only: file content is megabytes of Base64, and one table
// look-up per character was most of the time of checking it.
bool all_symbols(const unsigned char* s, std::size_t n) {
  using V = unsigned char __attribute__((vector_size(16)));
  std::size_t i = 0;
  V bad{};
  auto in = [](V c, unsigned char lo, unsigned char count) { return static_cast<V>(c - lo) < count; };
  for (; i + 16 <= n; i += 16) {
    V c;
    std::memcpy(&c, s + i, 16);
    const V ok = static_cast<V>(in(c, 'A', 26) | in(c, 'a', 26) | in(c, '0', 10) | (c == '+') | (c == '/'));
    bad |= ~ok;
  }
  unsigned char any = 0;
  for (int k = 0; k < 16; ++k) any |= bad[k];
  for (; i < n; ++i) any |= kValues[s[i]] == kInvalid;
  return any == 0;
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
  if (!all_symbols(s, full)) return std::nullopt;
  if (pad && !padded_group(s + full, pad)) return std::nullopt;
  return full / 4 * 3 + (pad ? 3 - pad : 0);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const auto size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() - (padding(text) ? 4 : 0);
  // Checked above: every group's bits come from the tables unmasked.
  std::vector<std::uint8_t> out(*size);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    const std::uint32_t v = kShifted[0][s[i]] | kShifted[1][s[i + 1]] | kShifted[2][s[i + 2]] | kShifted[3][s[i + 3]];
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (const std::size_t pad = padding(text)) {
    const std::uint32_t v = *padded_group(s + full, pad);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (pad == 1) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace korvane::util
