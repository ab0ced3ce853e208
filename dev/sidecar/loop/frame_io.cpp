/*
 * Cuts length-prefixed frames out of a byte stream and writes frames from several threads without
 * mixing their bytes. Input keeps unread bytes between `begin_` and `end_`; `read_some` appends
 * and `take` consumes. Output gathers small frames under `write_mutex_`, while delayed ones wait
 * in a heap under `due_mutex_` until the timer thread writes them.
 */
#include "loop/frame_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane::devsidecar {
namespace {

// Big-endian length of the body, without the prefix itself: bytes 0, 0, 1, 2 give 258, a frame of
// 262 bytes.
std::uint32_t prefix_of(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kDirectWrite = 64 * 1024;
constexpr std::size_t kKeptBuffer = 4 << 20;

}  // namespace

// Take every whole frame before calling this: if untaken frames fill the buffer, the read has no
// room and its 0 looks like the end of input. A read error also returns false.
bool Input::read_some() {
  // Room for at least a chunk, or for the rest of the frame already begun.
  std::size_t have = end_ - begin_;
  std::size_t want = kReadChunk;
  if (have >= 4) want = std::max(want, std::size_t{prefix_of(buffer_.get() + begin_)} + 4);
  if (capacity_ - begin_ < want) {
    if (capacity_ < want) {
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(want);
      if (have) std::memcpy(grown.get(), buffer_.get() + begin_, have);
      buffer_ = std::move(grown);
      capacity_ = want;
    } else if (have) {
      // The unread bytes may overlap their new place, hence memmove.
      std::memmove(buffer_.get(), buffer_.get() + begin_, have);
    }
    begin_ = 0;
    end_ = have;
  }
  long got;
  do got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  end_ += static_cast<std::size_t>(got);
  return true;
}

std::optional<std::span<const std::uint8_t>> Input::take(std::uint32_t limit, bool& too_large) {
  std::size_t have = end_ - begin_;
  if (have < 4) return std::nullopt;
  std::uint32_t n = prefix_of(buffer_.get() + begin_);
  if (n > limit) {
    too_large = true;
    return std::nullopt;
  }
  // Subtracting from `have`, which is at least 4 here, avoids the 32-bit wrap that `n + 4` could
  // have.
  if (have - 4 < n) return std::nullopt;
  std::span<const std::uint8_t> frame(buffer_.get() + begin_, std::size_t{n} + 4);
  begin_ += frame.size();
  // Only the indices are reset; the bytes stay, so the returned span remains valid.
  if (begin_ == end_) begin_ = end_ = 0;
  return frame;
}

void Input::release_large() {
  // `end_` is 0 only when nothing unread is left. Freeing the buffer ends the span that `take`
  // last returned.
  if (end_ != 0 || capacity_ <= kKeptBuffer) return;
  buffer_.reset();
  capacity_ = 0;
}

Output::Output(int fd) : fd_(fd), timer_([this] { run_timer(); }) {}

Output::~Output() {
  flush();
  {
    std::lock_guard lock(due_mutex_);
    // Makes the timer thread write the remaining delayed frames at once, still in due order, and
    // return when the heap is empty.
    stopping_ = true;
  }
  due_changed_.notify_all();
  timer_.join();
}

void Output::send(std::vector<Buffer> frames, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) {
    std::lock_guard lock(write_mutex_);
    for (const Buffer& f : frames) put_locked(f);
    return;
  }
  {
    std::lock_guard lock(due_mutex_);
    // The sequence number keeps frames due at the same instant in the order they were sent.
    due_.push({std::chrono::steady_clock::now() + delay, next_seq_++, std::move(frames)});
  }
  due_changed_.notify_all();
}

void Output::send_from(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(write_mutex_);
  put_locked(frame);
}

void Output::put_locked(std::span<const std::uint8_t> frame) {
  if (frame.size() < kDirectWrite) {
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    return;
  }
  // A large frame goes out as it is, after what waits, not copied behind it.
  write_locked(pending_);
  pending_.clear();
  write_locked(frame);
}

void Output::flush() {
  std::lock_guard lock(write_mutex_);
  write_locked(pending_);
  pending_.clear();
}

void Output::write_now(const std::vector<Buffer>& frames) {
  std::lock_guard lock(write_mutex_);
  write_locked(pending_);  // what came first goes first
  pending_.clear();
  for (const Buffer& frame : frames) write_locked(frame);
}

void Output::write_locked(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    long n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the host went away; nothing to tell
    p += n;
    left -= static_cast<std::size_t>(n);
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
    if (!stopping_ && std::chrono::steady_clock::now() < at) {
      // Woken early by a new entry, the loop looks at the top again, since that entry may be due
      // sooner.
      due_changed_.wait_until(lock, at);
      continue;
    }
    Due next = due_.top();
    due_.pop();
    // A slow write then holds up only other writers, not threads queueing delayed frames.
    lock.unlock();
    write_now(next.frames);
    lock.lock();
  }
}

}  // namespace korvane::devsidecar
