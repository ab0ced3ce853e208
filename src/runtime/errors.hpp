// Small result types shared by the channels and timers of the runtime.
#pragma once

namespace korvane::rt {

// The other side of a channel is gone (and nothing is left to take).
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

// A deadline passed first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

enum class TryRecvError { Empty, Closed };

}  // namespace korvane::rt
