// Counts the allocations the runtime's per-thread cache cannot keep: Asio
// recycles a coroutine frame (or a handler) only up to 1020 bytes, and every
// larger one is a fresh aligned allocation, freed at its end. A test binary
// that links frame_misses.cpp counts them, so a rule such as "this
// coroutine's frame fits the recycled blocks" is held by a test.
#pragma once

#include <cstdint>

namespace korvane::testing::frame_misses {

// False under a sanitizer, whose allocator this does not stand in for (and
// whose frames are not the release build's anyway).
bool available();

// Allocations past the recycled blocks since the process started.
std::uint64_t count();

}  // namespace korvane::testing::frame_misses
