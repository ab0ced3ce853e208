#include "actor-plugin/retained_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvane::plugin::retained {

namespace {

struct Pool {
  std::mutex mu;
  std::unordered_map<std::uint8_t*, abi::Bytes> out;  // with the host, by the address of their bytes
  std::vector<abi::Bytes> kept;

  void lend(abi::Bytes&& bytes) {
    std::lock_guard lock(mu);
    auto* data = bytes.data();
    out.emplace(data, std::move(bytes));
  }
};

Pool& pool() {
  static auto* p = new Pool;  // never destroyed: the host may release after the plug-in's statics go
  return *p;
}

extern "C" void give_back(std::uint8_t* data, std::uint64_t, std::uint64_t) {
  auto& p = pool();
  abi::Bytes freed;  // beyond the bound: freed after the lock
  std::lock_guard lock(p.mu);
  auto it = p.out.find(data);
  if (it == p.out.end()) return;
  abi::Bytes back = std::move(it->second);
  p.out.erase(it);
  if (back.capacity() > kKeptBytes) {
    freed = std::move(back);
    return;
  }
  back.clear();
  if (p.kept.size() < kKept) {
    p.kept.push_back(std::move(back));
    return;
  }
  // Full: the smallest kept buffer makes way for a larger one.
  auto smallest = std::min_element(p.kept.begin(), p.kept.end(),
                                   [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  if (smallest->capacity() < back.capacity()) std::swap(*smallest, back);
  freed = std::move(back);
}

}  // namespace

abi::Bytes take(std::size_t size) {
  abi::Bytes out;
  if (size >= kFrom && size <= kKeptBytes) {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    // The smallest kept buffer that holds `size`.
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it)
      if (it->capacity() >= size && (best == p.kept.end() || it->capacity() < best->capacity())) best = it;
    if (best != p.kept.end()) {
      out = std::move(*best);
      p.kept.erase(best);
      return out;
    }
  }
  out.reserve(size);
  return out;
}

OwnedBuf hand_over(abi::Bytes&& bytes) {
  if (bytes.size() < kFrom) return abi::owned_buf::from_vec(bytes);
  const OwnedBuf buf{bytes.data(), bytes.size(), bytes.capacity(), &give_back};
  pool().lend(std::move(bytes));  // the vector's storage does not move with it
  return buf;
}

std::size_t kept() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  return p.kept.size();
}

}  // namespace korvane::plugin::retained
