/*
 * Tracks the buffers lent to the plug-in and takes over those it hands in. host_buf() stores a
 * vector in a process-wide table under its data address, and the host_free() carried in the buffer
 * looks it up again to drop it, or counts a bad release. In the other direction PluginBuf copies
 * the record and calls its free when destroyed; SharedBytes::taken() and take_plugin_buf() build
 * on it.
 */
#include "host_buffers.hpp"

#include <mutex>
#include <unordered_map>

namespace korvane::devhost {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::uint8_t*, Bytes> live;  // each buffer's bytes, by their address
  std::size_t bad_releases = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: releases may come late
  return *r;
}

extern "C" void host_free(std::uint8_t* data, std::uint64_t, std::uint64_t cap) {
  // The empty buffer is never entered in the table, so its release is neither looked up nor
  // counted.
  if (cap == 0) return;
  auto& r = registry();
  Bytes released;  // freed after the lock
  std::lock_guard lock(r.mu);
  auto it = r.live.find(data);
  if (it == r.live.end()) {
    ++r.bad_releases;
    return;
  }
  released = std::move(it->second);
  r.live.erase(it);
}

}  // namespace

OwnedBuf host_buf(Bytes&& bytes) {
  // Address 1 is a non-null mark that must not be read; receivers that refuse null data still
  // accept it.
  if (bytes.empty()) return OwnedBuf{reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}), 0, 0, &host_free};
  // Read before the move: moving a vector keeps its storage, so this address stays good inside the
  // table.
  std::uint8_t* data = bytes.data();
  const std::size_t len = bytes.size();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.live.emplace(data, std::move(bytes));
  return OwnedBuf{data, len, len, &host_free};
}

OwnedBuf host_buf(std::span<const std::uint8_t> bytes) { return host_buf(Bytes(bytes.begin(), bytes.end())); }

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

PluginBuf::PluginBuf(const OwnedBuf* buf, std::vector<std::string>& faults) {
  if (buf == nullptr) {
    faults.emplace_back("null OwnedBuf pointer");
    // buf_ stays zeroed, so bytes() is empty and the destructor releases nothing.
    return;
  }
  buf_ = *buf;  // the record lives only for the call
  if (buf_.data == nullptr) faults.emplace_back("OwnedBuf with null data");
  if (buf_.free == nullptr) faults.emplace_back("OwnedBuf with null free");
}

PluginBuf::~PluginBuf() {
  if (buf_.free != nullptr) buf_.free(buf_.data, buf_.len, buf_.cap);
}

std::span<const std::uint8_t> PluginBuf::bytes() const {
  if (buf_.data == nullptr || buf_.free == nullptr || buf_.len == 0) return {};
  return {buf_.data, static_cast<std::size_t>(buf_.len)};
}

SharedBytes SharedBytes::taken(const OwnedBuf* buf, std::vector<std::string>& faults) {
  auto owned = std::make_shared<const PluginBuf>(buf, faults);
  // The view points into the plug-in's buffer, which `owned` keeps unreleased for as long as a
  // copy of the result lives.
  const auto view = owned->bytes();
  return SharedBytes(std::move(owned), view);
}

Bytes take_plugin_buf(const OwnedBuf* buf, std::vector<std::string>& faults) {
  const PluginBuf taken(buf, faults);
  // The copy is made before `taken` is destroyed and releases the buffer.
  return Bytes(taken.bytes().begin(), taken.bytes().end());
}

}  // namespace korvane::devhost
