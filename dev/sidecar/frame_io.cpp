/*
 * Reads frames with a four-byte length prefix from a descriptor and writes frames out, at once or
 * after a delay. Delayed batches wait in due_ under due_mutex_ until the timer thread hands them
 * to write_now, which undelayed ones reach directly. write_mutex_ is held for a whole batch, so
 * batches from different threads do not mix.
 */
#include "frame_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace korvane::devsidecar {
namespace {

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    long got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<Buffer> read_frame(int fd, std::uint32_t limit) {
  std::uint8_t prefix[4];
  if (!read_exact(fd, prefix, 4)) return std::nullopt;
  // The length is big-endian and leaves out the prefix: bytes 0, 0, 1, 2 mean 258, returned as a
  // 262-byte frame.
  std::uint32_t n = std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
                    std::uint32_t(prefix[2]) << 8 | std::uint32_t(prefix[3]);
  if (n > limit) return std::nullopt;
  Buffer frame(std::size_t{n} + 4);
  std::copy(prefix, prefix + 4, frame.begin());
  if (!read_exact(fd, frame.data() + 4, n)) return std::nullopt;
  return frame;
}

Output::Output(int fd) : fd_(fd), timer_([this] { run_timer(); }) {}

Output::~Output() {
  {
    std::lock_guard lock(due_mutex_);
    stopping_ = true;
  }
  due_changed_.notify_all();
  timer_.join();
}

void Output::send(std::vector<Buffer> frames, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return write_now(frames);
  {
    std::lock_guard lock(due_mutex_);
    due_.push({std::chrono::steady_clock::now() + delay, next_seq_++, std::move(frames)});
  }
  due_changed_.notify_all();
}

void Output::write_now(const std::vector<Buffer>& frames) {
  std::lock_guard lock(write_mutex_);
  for (const Buffer& frame : frames) {
    const std::uint8_t* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
      long n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the host went away; nothing to tell
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

void Output::run_timer() {
  std::unique_lock lock(due_mutex_);
  for (;;) {
    if (due_.empty()) {
      if (stopping_) return;
      due_changed_.wait(lock);
      continue;
    }
    auto at = due_.top().at;
    // Once stopping_ is set, due times no longer count: what is queued is written at once, and the
    // thread ends when the queue is empty.
    if (!stopping_ && std::chrono::steady_clock::now() < at) {
      due_changed_.wait_until(lock, at);
      continue;
    }
    Due next = due_.top();
    due_.pop();
    // Unlocked during the write, so that a slow reader does not keep send from queueing delayed
    // frames.
    lock.unlock();
    write_now(next.frames);
    lock.lock();
  }
}

}  // namespace korvane::devsidecar
