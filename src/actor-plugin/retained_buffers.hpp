// Megabyte buffers the plug-in hands to the host (statement parameters that
// carry a file's content, replies that carry it back) return here when the
// host releases them and serve the next one, instead of fresh memory that
// faults in page by page and is left behind in whichever thread's arena
// freed it. Bounded: at most kKept buffers of at most kKeptBytes each stay
// (8 MiB in all, for every actor of the process); a larger one is freed.
#pragma once

#include <cstddef>

#include "actor-plugin-abi/owned_buf.hpp"

namespace korvane::plugin::retained {

inline constexpr std::size_t kKept = 2;
inline constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
// Below this a buffer is copied for the host, as owned_buf does.
inline constexpr std::size_t kFrom = 64 * 1024;

// An empty vector with room for `size` bytes: a kept one when one is large
// enough (and `size` is worth it), else a new one.
abi::Bytes take(std::size_t size);
// The bytes for the host, not copied when large: released by the host, the
// vector is kept for a later `take` (or freed, beyond the bound).
OwnedBuf hand_over(abi::Bytes&& bytes);
// Buffers kept now (for tests).
std::size_t kept();

}  // namespace korvane::plugin::retained
