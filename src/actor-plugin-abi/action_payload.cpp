/*
 * Splits an action payload into its name and argument bytes. The head decoder checks the framing
 * and finds the split; the full decoder then cuts the buffer there. The argument bytes are not
 * parsed.
 */
#include "actor-plugin-abi/action_payload.hpp"

#include <string_view>

#include "util/text.hpp"

namespace korvane::abi::portable {

std::expected<ActionHead, std::string> decode_action_head(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::unexpected("action payload missing name length");
  // Each byte is widened before its shift, so a top byte of 0x80 or more cannot reach a sign bit.
  const std::uint64_t n = std::uint64_t{payload[0]} | std::uint64_t{payload[1]} << 8 |
                          std::uint64_t{payload[2]} << 16 | std::uint64_t{payload[3]} << 24;
  // The size check above keeps this subtraction from wrapping.
  if (n > payload.size() - 4) return std::unexpected("action payload name out of bounds");
  std::string name(reinterpret_cast<const char*>(payload.data() + 4), n);
  if (auto err = util::validate_utf8(name)) return std::unexpected(err->message());
  // A name length of 3 puts the arguments at offset 7.
  return ActionHead{std::move(name), static_cast<std::size_t>(4 + n)};
}

std::expected<ActionPayload, std::string> decode_action_payload(Bytes payload) {
  auto head = decode_action_head(payload);
  if (!head) return std::unexpected(std::move(head.error()));
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(head->args_at));
  return ActionPayload{std::move(head->name), std::move(payload)};
}

}  // namespace korvane::abi::portable
