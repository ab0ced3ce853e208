#include "actor-plugin-abi/action_payload.hpp"

#include <string_view>

#include "util/text.hpp"

namespace korvane::abi::portable {

std::expected<ActionPayload, std::string> decode_action_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::unexpected("action payload missing name length");
  const std::uint64_t n = std::uint64_t{payload[0]} | std::uint64_t{payload[1]} << 8 |
                          std::uint64_t{payload[2]} << 16 | std::uint64_t{payload[3]} << 24;
  const auto rest = payload.subspan(4);
  if (n > rest.size()) return std::unexpected("action payload name out of bounds");
  const std::string_view name(reinterpret_cast<const char*>(rest.data()), n);
  if (auto err = util::validate_utf8(name)) return std::unexpected(err->message());
  const auto args = rest.subspan(n);
  return ActionPayload{std::string(name), Bytes(args.begin(), args.end())};
}

}  // namespace korvane::abi::portable
