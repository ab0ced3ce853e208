// Frame buffers kept between frames, so that frames of up to a few hundred KiB
// to a couple of MiB reuse storage already faulted in instead of taking fresh
// blocks (which the allocator's per-thread arenas then keep). Bounded: at most
// kMaxKept buffers of at most kMaxKeptBytes each; larger ones are freed after
// use, so an idle transport holds no more than 4 MiB.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "sidecar-protocol/bare.hpp"

namespace korvane::transport {

class FramePool {
 public:
  static constexpr std::size_t kMinKeptBytes = 64 * 1024;  // smaller ones are cheap to allocate
  static constexpr std::size_t kMaxKeptBytes = 2 * 1024 * 1024;
  static constexpr std::size_t kMaxKept = 2;

  static bool keeps(const protocol::Bytes& b) {
    return b.capacity() >= kMinKeptBytes && b.capacity() <= kMaxKeptBytes;
  }

  // A kept buffer, emptied, or a new empty one.
  protocol::Bytes take() {
    if (kept_count_.load(std::memory_order_relaxed) == 0) return {};
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    protocol::Bytes b = std::move(kept_.back());
    kept_.pop_back();
    kept_count_.store(kept_.size(), std::memory_order_relaxed);
    return b;
  }

  // Keeps `b` when it is within the bounds and there is room; frees it otherwise.
  void give_back(protocol::Bytes b) {
    if (!keeps(b)) return;
    b.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxKept) return;
    kept_.push_back(std::move(b));
    kept_count_.store(kept_.size(), std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::vector<protocol::Bytes> kept_;
  std::atomic<std::size_t> kept_count_{0};
};

}  // namespace korvane::transport
