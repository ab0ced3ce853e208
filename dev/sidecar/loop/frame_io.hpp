// Frame I/O of the development sidecar: whole frames cut from what the host
// sends, and an output that writes whole frames at once or after a delay
// (one timer thread keeps delayed frames in due order).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <thread>
#include <vector>

namespace korvane::devsidecar {

using Buffer = std::vector<std::uint8_t>;

// Whole frames from a stream, read in large chunks into one retained buffer
// that is never zero-filled (a frame larger than it grows it once).
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}
  // Reads what is there (one read); false at the end of input.
  bool read_some();
  // The next whole frame (prefix and body) already read, if any, valid until
  // the next `read_some`. A prefix above `limit` sets `too_large`: the input
  // cannot go on.
  std::optional<std::span<const std::uint8_t>> take(std::uint32_t limit, bool& too_large);
  // Once every frame read has been taken (and decoded), lets go of a buffer
  // that one very large frame grew, rather than holding it while that frame
  // is served; buffers of a few MiB stay for the next frame.
  void release_large();

 private:
  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

class Output {
 public:
  explicit Output(int fd);
  ~Output();  // sends what is still delayed, then stops the timer thread

  // Frames given in one call reach the stream back to back, in order. Small
  // frames without a delay wait in a buffer until `flush`; a large one is
  // written at once, after them.
  void send(std::vector<Buffer> frames, std::chrono::milliseconds delay = {});
  // One frame as `send` without a delay takes it, from the caller's own
  // buffer, which it may reuse once this returns.
  void send_from(std::span<const std::uint8_t> frame);
  void flush();

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::uint64_t seq;
    std::vector<Buffer> frames;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  void write_now(const std::vector<Buffer>& frames);
  void put_locked(std::span<const std::uint8_t> frame);
  void write_locked(std::span<const std::uint8_t> bytes);
  void run_timer();

  int fd_;
  std::mutex write_mutex_;
  Buffer pending_;  // guarded by write_mutex_
  std::mutex due_mutex_;
  std::condition_variable due_changed_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace korvane::devsidecar
