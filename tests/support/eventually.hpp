// Waits on a state reached elsewhere that has no event to wait on: bounded,
// so a fault fails its test instead of hanging CI.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::testing {

inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(20);

// Polls `done` until it holds or `limit` has passed; whether it holds at the end.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kWaitBound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace korvane::testing
