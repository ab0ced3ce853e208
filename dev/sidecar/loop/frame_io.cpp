#include "loop/frame_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane::devsidecar {
namespace {

std::uint32_t prefix_of(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

}  // namespace

bool Input::read_some() {
  if (begin_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(begin_));
    begin_ = 0;
  }
  std::size_t had = buffer_.size();
  buffer_.resize(had + 256 * 1024);
  long got;
  do got = ::read(fd_, buffer_.data() + had, 256 * 1024);
  while (got < 0 && errno == EINTR);
  buffer_.resize(had + static_cast<std::size_t>(std::max(got, 0L)));
  return got > 0;
}

std::optional<Buffer> Input::take(std::uint32_t limit, bool& too_large) {
  std::size_t have = buffer_.size() - begin_;
  if (have < 4) return std::nullopt;
  std::uint32_t n = prefix_of(buffer_.data() + begin_);
  if (n > limit) {
    too_large = true;
    return std::nullopt;
  }
  if (have - 4 < n) return std::nullopt;
  auto start = buffer_.begin() + static_cast<long>(begin_);
  Buffer frame(start, start + n + 4);
  begin_ += std::size_t{n} + 4;
  return frame;
}

Output::Output(int fd) : fd_(fd), timer_([this] { run_timer(); }) {}

Output::~Output() {
  flush();
  {
    std::lock_guard lock(due_mutex_);
    stopping_ = true;
  }
  due_changed_.notify_all();
  timer_.join();
}

void Output::send(std::vector<Buffer> frames, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) {
    std::lock_guard lock(write_mutex_);
    for (const Buffer& f : frames) pending_.insert(pending_.end(), f.begin(), f.end());
    return;
  }
  {
    std::lock_guard lock(due_mutex_);
    due_.push({std::chrono::steady_clock::now() + delay, next_seq_++, std::move(frames)});
  }
  due_changed_.notify_all();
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

void Output::write_locked(const Buffer& bytes) {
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
      due_changed_.wait_until(lock, at);
      continue;
    }
    Due next = due_.top();
    due_.pop();
    lock.unlock();
    write_now(next.frames);
    lock.lock();
  }
}

}  // namespace korvane::devsidecar
