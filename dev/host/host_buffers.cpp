#include "host_buffers.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace korvane::devhost {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_set<std::uint8_t*> live;
  std::size_t bad_releases = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: releases may come late
  return *r;
}

extern "C" void host_free(std::uint8_t* data, std::uint64_t, std::uint64_t cap) {
  if (cap == 0) return;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (r.live.erase(data) == 0) {
      ++r.bad_releases;
      return;
    }
  }
  std::free(data);
}

}  // namespace

OwnedBuf host_buf(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return OwnedBuf{reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}), 0, 0, &host_free};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.live.insert(data);
  return OwnedBuf{data, bytes.size(), bytes.size(), &host_free};
}

OwnedBuf host_buf(std::string_view text) {
  return host_buf({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::size_t host_buffers_live() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.live.size();
}

std::size_t host_buffer_bad_releases() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.bad_releases;
}

Bytes take_plugin_buf(const OwnedBuf* buf, std::vector<std::string>& faults) {
  if (buf == nullptr) {
    faults.emplace_back("null OwnedBuf pointer");
    return {};
  }
  const OwnedBuf copy = *buf;  // the record lives only for the call
  if (copy.data == nullptr) faults.emplace_back("OwnedBuf with null data");
  if (copy.free == nullptr) {
    faults.emplace_back("OwnedBuf with null free");
    return {};
  }
  Bytes out;
  if (copy.data != nullptr && copy.len != 0) out.assign(copy.data, copy.data + copy.len);
  copy.free(copy.data, copy.len, copy.cap);
  return out;
}

}  // namespace korvane::devhost
