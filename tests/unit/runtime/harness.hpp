// Helpers for the runtime tests: run a coroutine to its end from the test
// thread, with a bounded wait so a fault fails the test instead of hanging it.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace korvane::rt::test {

inline constexpr auto kBound = std::chrono::seconds(20);

template <class T>
T block_on(const Executor& ex, boost::asio::awaitable<T> body) {
  auto promise = std::make_shared<std::promise<TaskResult<T>>>();
  auto future = promise->get_future();
  auto outer = [](boost::asio::awaitable<T> b, std::shared_ptr<std::promise<TaskResult<T>>> p) -> boost::asio::awaitable<void> {
    auto inner = spawn(Executor::current(), std::move(b));
    p->set_value(co_await inner.join());
  };
  spawn(ex, outer(std::move(body), promise)).detach();
  if (future.wait_for(kBound) != std::future_status::ready) throw std::runtime_error("test coroutine hung");
  auto r = future.get();
  if (!r) throw std::runtime_error("test coroutine failed: " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Waits (bounded) for a task started elsewhere to end.
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace korvane::rt::test
