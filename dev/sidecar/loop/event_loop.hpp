// The dev sidecar's protocol loop: an epoll loop over the host's input, the
// guest processes' pipes and the sandboxes' control sockets, plus a queue of
// tasks that other threads post to it. The server's state is touched only here, so
// none of it needs a lock. The threads beside it share none of that state:
// FUSE and fetch threads post their calls and wait for the answers; the
// output's timer thread holds delayed frames; the ACP relay keeps its agents
// on a thread of its own (acp_relay.hpp). All of them send through the output,
// which locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "loop/unique_fd.hpp"

namespace korvane::devsidecar {

class EventLoop {
 public:
  using Handler = std::function<void(std::uint32_t events)>;

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Calls `handler` with the epoll events whenever `fd` is ready. A handler
  // may watch and unwatch any descriptor, its own included.
  void watch(int fd, std::uint32_t events, Handler handler);
  void modify(int fd, std::uint32_t events);
  void unwatch(int fd);

  // Runs `task` on the loop's thread; callable from any thread.
  void post(std::function<void()> task);

  // Waits up to `timeout_ms` (-1: no limit) for ready descriptors or posted
  // tasks, and runs what is due.
  void run_once(int timeout_ms);

 private:
  struct Watch {
    int fd;
    Handler handler;
  };
  void run_posted();

  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: posted tasks are waiting
  std::map<std::uint64_t, Watch> watches_;  // by watch id, the epoll data
  std::map<int, std::uint64_t> by_fd_;
  std::uint64_t next_id_ = 1;

  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace korvane::devsidecar
