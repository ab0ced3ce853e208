// Cost of the runtime's hand-offs: a ping-pong between two tasks over two
// unbounded channels, a oneshot completed from a plain thread, and a select
// over three branches; beside a std::mutex + condition_variable ping-pong of
// the same count between two threads (the floor of a cross-thread wake-up).
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace rt = korvane::rt;
using boost::asio::awaitable;

// Bridges the plain benchmark thread and the runtime: it spawns the body as a task and blocks
// until the result arrives through the promise. Call it from outside the runtime, since it would
// hold up a worker thread.
template <class T>
T run(rt::Runtime& runtime, awaitable<T> body) {
  std::promise<T> p;
  auto f = p.get_future();
  // The lambda captures nothing and takes its state as parameters, because those are moved into
  // the coroutine frame while the lambda object dies with this statement. The promise can go by
  // reference, as the caller stays in f.get() until it is set.
  rt::spawn(runtime.executor(), [](awaitable<T> b, std::promise<T>& p) -> awaitable<void> {
    p.set_value(co_await std::move(b));
  }(std::move(body), p)).detach();
  return f.get();
}

void BM_TaskPingPong(benchmark::State& state) {
  rt::Runtime runtime(2);
  for (auto _ : state) {
    const int n = 10000;
    run(runtime, [](int n) -> awaitable<int> {
      auto [a_tx, a_rx] = rt::unbounded<int>();
      auto [b_tx, b_rx] = rt::unbounded<int>();
      // The echo task owns one end of each channel and runs until recv yields nothing.
      auto echo = rt::spawn(rt::Executor::current(), [](rt::Receiver<int> rx, rt::UnboundedSender<int> tx) -> awaitable<void> {
        while (auto v = co_await rx.recv()) (void)tx.send(*v);
      }(std::move(a_rx), std::move(b_tx)));
      int last = 0;
      for (int i = 0; i < n; ++i) {
        (void)a_tx.send(i);
        // Waiting for each echo before the next send keeps one value in flight, so every round
        // needs both hand-offs and none are batched. The last value returned is 9999.
        last = *co_await b_rx.recv();
      }
      co_return last;
    }(n));
    // One item is a full round trip, that is two messages. The thread version counts the same way.
    state.SetItemsProcessed(state.items_processed() + n);
  }
}
BENCHMARK(BM_TaskPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreadPingPongFloor(benchmark::State& state) {
  for (auto _ : state) {
    const int n = 10000;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and names whose move it is: 1 for the other thread, 0 for this one. Each round
    // sets it to 1 here and back to 0 there.
    int turn = 0;
    std::thread other([&] {
      for (int i = 0; i < n; ++i) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return turn == 1; });
        turn = 0;
        cv.notify_one();
      }
    });
    for (int i = 0; i < n; ++i) {
      std::unique_lock l(m);
      turn = 1;
      cv.notify_one();
      // The wait releases the mutex, which lets the other thread in. The predicate covers spurious
      // wake-ups and a notification sent before the wait began.
      cv.wait(l, [&] { return turn == 0; });
    }
    other.join();
    state.SetItemsProcessed(state.items_processed() + n);
  }
}
BENCHMARK(BM_ThreadPingPongFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneshotFromPlainThread(benchmark::State& state) {
  rt::Runtime runtime(2);
  for (auto _ : state) {
    const int n = 2000;
    run(runtime, [](int n) -> awaitable<int> {
      int sum = 0;
      for (int i = 0; i < n; ++i) {
        auto [tx, rx] = rt::oneshot<int>();
        // A new thread per value, so each item also includes the cost of starting and joining it.
        // The lambda is mutable because sending consumes the sender.
        std::thread t([tx = std::move(tx), i]() mutable { (void)std::move(tx).send(i); });
        sum += *co_await rx.recv();
        // Joined only after the value has arrived, so the worker hardly blocks here; a thread
        // still joinable at its destruction would end the program.
        t.join();
      }
      co_return sum;
    }(n));
    state.SetItemsProcessed(state.items_processed() + n);
  }
}
BENCHMARK(BM_OneshotFromPlainThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelectReady(benchmark::State& state) {
  rt::Runtime runtime(1);
  for (auto _ : state) {
    const int n = 100000;
    run(runtime, [](int n) -> awaitable<int> {
      auto [tx, rx] = rt::unbounded<int>();
      rt::CancellationToken token;
      int got = 0;
      for (int i = 0; i < n; ++i) {
        (void)tx.send(i);
        // The value is sent before the select, so the receive branch is ready at once, while the
        // token is never cancelled and the timer is an hour away. This measures setting up and
        // dropping three branches, not waiting.
        auto r = co_await rt::select(token.on_cancelled(), rx.on_recv(), rt::after(std::chrono::hours(1)));
        // Branches are numbered in argument order, so index 1 is the receive and got counts the
        // rounds it won.
        got += r.index() == 1;
      }
      co_return got;
    }(n));
    state.SetItemsProcessed(state.items_processed() + n);
  }
}
BENCHMARK(BM_SelectReady)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
