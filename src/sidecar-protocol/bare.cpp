#include "sidecar-protocol/bare.hpp"

#include "util/text.hpp"

namespace korvane::protocol::bare {

std::string invalid_variant_text(std::uint64_t tag, std::size_t count) {
  return "invalid value: integer `" + std::to_string(tag) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}

std::string utf8_fault(std::string_view text) {
  auto fault = util::validate_utf8(text);  // skips ASCII runs in blocks itself
  return fault ? fault->message() : std::string();
}

bool read_uvarint(Reader& r, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) return r.fail(kEndOfInput);
    std::uint8_t b = *r.p++;
    if (i == 9 && b > 1) return r.fail(b & 0x80 ? kVarintTooLong : kVarintOverflow);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return r.fail(kVarintTooLong);  // unreachable: the tenth byte ends or fails above
}

bool read_tag(Reader& r, std::size_t count, std::size_t& out) {
  std::uint64_t tag = 0;
  if (!read_uvarint(r, tag)) return false;
  if (tag > std::numeric_limits<std::uint32_t>::max()) return r.fail(kTagAboveU32);
  if (tag >= count) return r.fail(invalid_variant_text(tag, count));
  out = static_cast<std::size_t>(tag);
  return true;
}

namespace {
bool read_length(Reader& r, std::size_t& n) {
  std::uint64_t len = 0;
  if (!read_uvarint(r, len)) return false;
  if (len > r.remaining()) return r.fail(kEndOfInput);  // before anything is allocated
  n = static_cast<std::size_t>(len);
  return true;
}
}  // namespace

bool read_text(Reader& r, std::string& out) {
  std::size_t n = 0;
  if (!read_length(r, n)) return false;
  std::string_view text(reinterpret_cast<const char*>(r.p), n);
  if (auto fault = utf8_fault(text); !fault.empty()) return r.fail(fault);
  out.assign(text);
  r.p += n;
  return true;
}

bool read_data(Reader& r, Bytes& out) {
  std::size_t n = 0;
  if (!read_length(r, n)) return false;
  out.assign(r.p, r.p + n);
  r.p += n;
  return true;
}

}  // namespace korvane::protocol::bare
