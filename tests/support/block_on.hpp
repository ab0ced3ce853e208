// Test equipment for code that runs on the runtime: run one coroutine to its
// end from the calling thread, and wait for a state reached elsewhere; both
// bounded, so a fault fails its test instead of hanging CI.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"

namespace korvane::testing {

// Runs `body` as a task on `ex` and gives its value; throws when it fails or
// does not end within `limit`.
template <class T>
T block_on(const rt::Executor& ex, boost::asio::awaitable<T> body, std::chrono::milliseconds limit = kWaitBound) {
  auto promise = std::make_shared<std::promise<rt::TaskResult<T>>>();
  auto future = promise->get_future();
  auto outer = [](boost::asio::awaitable<T> b,
                  std::shared_ptr<std::promise<rt::TaskResult<T>>> p) -> boost::asio::awaitable<void> {
    auto inner = rt::spawn(rt::Executor::current(), std::move(b));
    p->set_value(co_await inner.join());
  };
  rt::spawn(ex, outer(std::move(body), promise)).detach();
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test coroutine hung");
  auto r = future.get();
  if (!r) throw std::runtime_error("test coroutine failed: " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace korvane::testing
