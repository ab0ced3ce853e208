#include "support/frame_misses.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_FRAME_MISSES_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_FRAME_MISSES_OFF 1
#endif

namespace {
std::atomic<std::uint64_t> misses{0};
}  // namespace

#ifndef KORVANE_FRAME_MISSES_OFF
namespace {
// Asio's cache keeps blocks of at most 255 chunks of 4 bytes, allocated with
// one byte more and rounded up to the 16-byte alignment: 1024 bytes at most.
constexpr std::size_t kLargestKept = 1024;
}  // namespace

// Past its cache the runtime allocates with aligned_alloc: this definition
// stands in for the C library's in this binary.
extern "C" void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (size > kLargestKept) misses.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  return ::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size) == 0 ? p : nullptr;
}
#endif

namespace korvane::testing::frame_misses {

#ifdef KORVANE_FRAME_MISSES_OFF
bool available() { return false; }
#else
bool available() { return true; }
#endif

std::uint64_t count() { return misses.load(std::memory_order_relaxed); }

}  // namespace korvane::testing::frame_misses
