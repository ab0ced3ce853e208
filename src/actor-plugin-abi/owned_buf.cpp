#include "actor-plugin-abi/owned_buf.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace korvane::abi {

namespace {
// The host never dereferences the data of an empty buffer, but it must not be null.
std::uint8_t* empty_address() { return reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}); }
}  // namespace

extern "C" void free_owned_vec(std::uint8_t* data, std::uint64_t, std::uint64_t cap) {
  if (data != nullptr && cap != 0) std::free(data);
}

extern "C" void noop_free(std::uint8_t*, std::uint64_t, std::uint64_t) {}

namespace owned_buf {

OwnedBuf empty() { return OwnedBuf{empty_address(), 0, 0, &noop_free}; }

OwnedBuf from_vec(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return empty();
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  return OwnedBuf{data, bytes.size(), bytes.size(), &free_owned_vec};
}

OwnedBuf from_text(std::string_view text) {
  return from_vec({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Bytes into_vec(const OwnedBuf& buf) {
  if (buf.cap == 0) return {};
  Bytes out;
  if (buf.len != 0) out.assign(buf.data, buf.data + buf.len);
  free_self(buf);
  return out;
}

void free_self(const OwnedBuf& buf) {
  if (buf.free != nullptr) buf.free(buf.data, buf.len, buf.cap);
}

}  // namespace owned_buf
}  // namespace korvane::abi
