// Test equipment shared by the suites that drive coroutines: run one on a
// runtime and wait a bounded time, so a hung task fails its test instead of
// hanging CI.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace korvane::testing {

// Runs `body` as a task and waits at most `limit` for it; a task that does
// not finish in time is aborted and the test fails.
template <class T>
T run(rt::Runtime& runtime, boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  auto task = rt::spawn(runtime.executor(), [](boost::asio::awaitable<T> body,
                                               std::shared_ptr<std::promise<T>> done) -> boost::asio::awaitable<void> {
    done->set_value(co_await std::move(body));
  }(std::move(body), done));
  if (future.wait_for(limit) != std::future_status::ready) {
    task.abort();
    ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
    throw std::runtime_error("timed out");
  }
  return future.get();
}

}  // namespace korvane::testing
