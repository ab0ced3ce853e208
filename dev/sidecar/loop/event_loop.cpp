/*
 * Dispatches ready descriptors to their handlers on one thread through epoll. Each watch gets a
 * fresh id, carried as the epoll data, and an event is matched to its handler by that id rather
 * than by descriptor number. Other threads hand over work by queueing a task under the mutex and
 * then writing to an eventfd, which the loop waits on like any other descriptor.
 */
#include "loop/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvane::devsidecar {

namespace {
// Watch ids start at 1 and only go up, so 0 stays free for the eventfd.
constexpr std::uint64_t kWakeId = 0;
}

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_) throw std::runtime_error(std::string("event loop: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
}

void EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
  // Replaces an earlier watch of the same descriptor, which epoll would otherwise refuse to add
  // twice. The new id makes events already fetched for the old watch miss in `run_once`.
  unwatch(fd);
  const std::uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return;
  watches_.emplace(id, Watch{fd, std::move(handler)});
  by_fd_[fd] = id;
}

void EventLoop::modify(int fd, std::uint32_t events) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = it->second;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::unwatch(int fd) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(it->second);
  by_fd_.erase(it);
}

void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::run_posted() {
  std::uint64_t count;
  // Resets the counter before the queue is taken: a post landing in between leaves the eventfd
  // readable, so the worst case is an extra round with no tasks.
  [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(posted_mutex_);
    // Tasks run without the lock, so one may post another, which waits for the next round.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void EventLoop::run_once(int timeout_ms) {
  epoll_event events[64];
  int n = ::epoll_wait(epoll_.get(), events, 64, timeout_ms);
  if (n < 0) return;  // EINTR
  for (int i = 0; i < n; ++i) {
    // Copies: epoll_event is packed, its members unaligned.
    const std::uint64_t id = events[i].data.u64;
    const std::uint32_t ready = events[i].events;
    if (id == kWakeId) {
      run_posted();
      continue;
    }
    // A handler earlier in this round may have removed this watch.
    auto it = watches_.find(id);
    if (it == watches_.end()) continue;
    Handler handler = it->second.handler;  // the handler may unwatch itself
    handler(ready);
  }
}

}  // namespace korvane::devsidecar
