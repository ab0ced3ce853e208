#include "actor-plugin-abi/owned_buf.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace korvane::abi {

namespace {
// The host never dereferences the data of an empty buffer, but it must not be null.
std::uint8_t* empty_address() { return reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}); }

// Below this a copy costs less than the lock and the map node.
constexpr std::size_t kAdoptFrom = 64 * 1024;

struct Adopted {
  std::mutex mu;
  std::unordered_map<std::uint8_t*, Bytes> live;
};

Adopted& adopted() {
  static auto* a = new Adopted;  // never destroyed: the host may release late
  return *a;
}
}  // namespace

extern "C" void free_owned_vec(std::uint8_t* data, std::uint64_t, std::uint64_t cap) {
  if (data != nullptr && cap != 0) std::free(data);
}

extern "C" void noop_free(std::uint8_t*, std::uint64_t, std::uint64_t) {}

extern "C" void free_adopted_vec(std::uint8_t* data, std::uint64_t, std::uint64_t) {
  auto& a = adopted();
  Bytes released;  // freed after the lock
  std::lock_guard lock(a.mu);
  if (auto it = a.live.find(data); it != a.live.end()) {
    released = std::move(it->second);
    a.live.erase(it);
  }
}

namespace owned_buf {

OwnedBuf empty() { return OwnedBuf{empty_address(), 0, 0, &noop_free}; }

OwnedBuf from_vec(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return empty();
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  return OwnedBuf{data, bytes.size(), bytes.size(), &free_owned_vec};
}

OwnedBuf adopt_vec(Bytes&& bytes) {
  if (bytes.size() < kAdoptFrom) return from_vec(bytes);
  std::uint8_t* data = bytes.data();
  const std::size_t len = bytes.size(), cap = bytes.capacity();
  auto& a = adopted();
  std::lock_guard lock(a.mu);
  a.live.emplace(data, std::move(bytes));
  return OwnedBuf{data, len, cap, &free_adopted_vec};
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
