// The executor tasks run on: strand ordering, hand-over to the waker's
// thread, the bounds that keep one thread's chain from starving the rest, and
// what it does with handlers left when the context goes away.
#include "harness.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/strand.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::block_on;
using test::eventually;

static_assert(asio::execution::is_executor<detail::IoStrand>::value);
static_assert(std::is_constructible_v<asio::any_io_executor, detail::IoStrand>);

awaitable<asio::any_io_executor> own_executor() { co_return co_await asio::this_coro::executor; }

// Two tasks trading messages, the first started from a plain thread: every
// step after it is a hand-off from the waker, so all run on one thread.
TEST(Strand, TaskWokenOrSpawnedByATaskRunsOnTheWakersThread) {
  Runtime runtime{4};
  constexpr int kRounds = 8;  // two hand-offs a round, well inside the bound
  auto ids = block_on(runtime.executor(), [](int rounds) -> awaitable<std::vector<std::thread::id>> {
    auto [ping_tx, ping_rx] = unbounded<int>();
    auto [pong_tx, pong_rx] = unbounded<std::thread::id>();
    std::vector<std::thread::id> ids{std::this_thread::get_id()};
    auto echo = spawn(Executor::current(), [](Receiver<int> rx, UnboundedSender<std::thread::id> tx) -> awaitable<void> {
      while (co_await rx.recv()) (void)tx.send(std::this_thread::get_id());
    }(std::move(ping_rx), std::move(pong_tx)));
    for (int i = 0; i < rounds; ++i) {
      (void)ping_tx.send(i);
      ids.push_back(*co_await pong_rx.recv());
      ids.push_back(std::this_thread::get_id());
    }
    co_return ids;
  }(kRounds));
  ASSERT_EQ(ids.size(), 1u + 2 * kRounds);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0]) << i;
}

// Handlers of one strand never overlap and keep each producer's order, queued
// from plain threads (posted to the context) and from tasks (handed over).
TEST(Strand, OneAtATimeInOrderFromThreadsAndTasks) {
  Runtime runtime{4};
  auto target = block_on(runtime.executor(), own_executor());
  constexpr int kProducers = 4, kEach = 2000;
  struct Shared {
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0}, done{0};
    int next[2 * kProducers] = {};  // touched only on the strand
    int disorder = 0;
  } s;
  auto handler = [&s](int p, int i) {
    return [&s, p, i] {
      if (s.busy.exchange(true)) ++s.overlaps;
      if (s.next[p] != i) ++s.disorder;
      s.next[p] = i + 1;
      s.busy = false;
      ++s.done;
    };
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) asio::post(target, handler(p, i));
    });
  for (int p = kProducers; p < 2 * kProducers; ++p)
    spawn(runtime.executor(), [](asio::any_io_executor target, auto handler, int p, int each) -> awaitable<void> {
      for (int i = 0; i < each; ++i) {
        asio::post(target, handler(p, i));
        if (i % 16 == 0) {
          auto self = co_await asio::this_coro::executor;
          co_await asio::post(self, asio::use_awaitable);  // lets the strand run from this thread's slot
        }
      }
    }(target, handler, p, kEach)).detach();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return s.done == 2 * kProducers * kEach; }));
  EXPECT_EQ(s.overlaps.load(), 0);
  block_on(runtime.executor(), [](asio::any_io_executor target, Shared& s) -> awaitable<void> {
    co_await asio::post(target, asio::use_awaitable);  // on the strand: its writes are visible
    EXPECT_EQ(s.disorder, 0);
  }(target, s));
}

// Dispatch from the strand itself runs inline; post never does, and queues
// behind what is already there. The context is the one the task runs on.
TEST(Strand, DispatchInlineOnItsOwnStrandPostQueued) {
  asio::io_context ctx;
  std::promise<std::vector<int>> out;
  spawn(Executor(ctx), [](asio::io_context& ctx, std::promise<std::vector<int>>& out) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> order;
    EXPECT_EQ(&asio::query(ex, asio::execution::context), &ctx);
    asio::post(ex, [&] { order.push_back(2); });
    asio::dispatch(ex, [&] { order.push_back(1); });
    auto never = asio::require(ex, asio::execution::blocking.never);
    never.execute([&] { order.push_back(3); });
    co_await asio::post(ex, asio::use_awaitable);
    out.set_value(order);
  }(ctx, out)).detach();
  ctx.run();
  EXPECT_EQ(out.get_future().get(), (std::vector<int>{1, 2, 3}));
}

// On one worker, a chain of hand-offs and a strand that keeps queueing its
// own handlers must both leave room for other work of the context.
TEST(Strand, EndlessChainsDoNotStarveTheContext) {
  struct Case {
    const char* name;
    awaitable<void> (*spin)(std::atomic<bool>& stop);
  };
  const Case cases[] = {
      {"ping-pong",
       [](std::atomic<bool>& stop) -> awaitable<void> {
         auto [a_tx, a_rx] = unbounded<int>();
         auto [b_tx, b_rx] = unbounded<int>();
         auto echo = spawn(Executor::current(), [](Receiver<int> rx, UnboundedSender<int> tx) -> awaitable<void> {
           while (auto v = co_await rx.recv()) (void)tx.send(*v);
         }(std::move(a_rx), std::move(b_tx)));
         while (!stop) {
           (void)a_tx.send(1);
           co_await b_rx.recv();
         }
       }},
      {"self-post",
       [](std::atomic<bool>& stop) -> awaitable<void> {
         auto self = co_await asio::this_coro::executor;
         while (!stop) co_await asio::post(self, asio::use_awaitable);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime{1};
    std::atomic<bool> stop{false}, other_ran{false};
    auto spinning = spawn(runtime.executor(), c.spin(stop));
    ASSERT_TRUE(runtime.executor().with_executor([&](const auto& ex) { asio::post(ex, [&] { other_ran = true; }); }));
    EXPECT_TRUE(eventually([&] { return other_ran.load(); }, std::chrono::seconds(5)));
    stop = true;
    ASSERT_TRUE(eventually([&] { return spinning.is_finished(); }));
  }
}

// A task that defers to itself lets the task it woke run first, and a woken
// task does not jump ahead of one already waiting in the context.
TEST(Strand, YieldingOrWaitingStrandsKeepTheirTurn) {
  Runtime runtime{1};
  auto ex = runtime.executor();
  std::promise<void> gate;
  auto [wake_tx, wake_rx] = oneshot<int>();
  std::vector<const char*> order;  // written on the only worker
  auto woken = spawn(ex, [](OneshotReceiver<int> rx, std::vector<const char*>& order) -> awaitable<void> {
    co_await rx.recv();
    order.push_back("woken");
  }(std::move(wake_rx), order));
  auto waker = spawn(ex, [](std::shared_future<void> gate, OneshotSender<int> tx,
                            std::vector<const char*>& order) -> awaitable<void> {
    gate.wait();  // until `queued` waits in the context
    (void)std::move(tx).send(1);
    order.push_back("waker");
    auto self = co_await asio::this_coro::executor;
    co_await asio::defer(self, asio::use_awaitable);
    order.push_back("waker resumed");
  }(gate.get_future().share(), std::move(wake_tx), order));
  auto queued = spawn(ex, [](std::vector<const char*>& order) -> awaitable<void> {
    order.push_back("queued");
    co_return;
  }(order));
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return woken.is_finished() && waker.is_finished() && queued.is_finished(); }));
  EXPECT_EQ(order, (std::vector<const char*>{"waker", "queued", "woken", "waker resumed"}));
}

// One task waking many parked ones: each wake takes the slot and displaces
// the last, which must still run.
TEST(Strand, EveryWokenTaskRunsWhenTheSlotIsTaken) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    Runtime runtime{threads};
    constexpr int kTasks = 100;
    std::vector<OneshotSender<int>> senders;
    std::vector<Task<int>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      auto [tx, rx] = oneshot<int>();
      senders.push_back(std::move(tx));
      tasks.push_back(spawn(runtime.executor(), [](OneshotReceiver<int> rx) -> awaitable<int> {
        auto v = co_await rx.recv();
        co_return v ? *v : -1;
      }(std::move(rx))));
    }
    auto sum = block_on(runtime.executor(),
                        [](std::vector<OneshotSender<int>> senders, std::vector<Task<int>> tasks) -> awaitable<int> {
                          for (auto& tx : senders) (void)std::move(tx).send(1);
                          int sum = 0;
                          for (auto& t : tasks) {
                            auto r = co_await t.join();
                            sum += r ? *r : 0;
                          }
                          co_return sum;
                        }(std::move(senders), tasks));
    EXPECT_EQ(sum, kTasks);
  }
}

// A plain handler of the context (the transport's reader) that gathers its
// wakes runs the tasks it woke itself, in wake order, inside `finish`; past
// the bound, and for a handler that does not gather, they run later.
TEST(Strand, GatheredWakesRunInsideFinishInWakeOrder) {
  for (bool gather : {true, false}) {
    SCOPED_TRACE(gather);
    Runtime runtime{1};  // a task not run inside finish can only run after the handler
    constexpr int kTasks = 40;
    struct Seen {
      std::atomic<int> parked{0};
      std::atomic<bool> in_finish{false};
      std::mutex mu;
      std::vector<std::pair<int, bool>> ran;  // (task, inside finish)
    } seen;
    auto& [parked, in_finish, mu, ran] = seen;
    std::vector<OneshotSender<int>> senders;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      auto [tx, rx] = oneshot<int>();
      senders.push_back(std::move(tx));
      tasks.push_back(spawn(runtime.executor(), [](Seen& seen, OneshotReceiver<int> rx) -> awaitable<void> {
        ++seen.parked;  // and parks in the same handler: one thread
        auto v = co_await rx.recv();
        std::lock_guard lock(seen.mu);
        seen.ran.emplace_back(v.value_or(-1), seen.in_finish.load());
      }(seen, std::move(rx))));
    }
    ASSERT_TRUE(eventually([&] { return parked.load() == kTasks; }));
    runtime.executor().with_executor([&](const asio::io_context::executor_type& ex) {
      asio::post(ex, [&, ex] {
        std::optional<detail::GatherWakes> woken;
        if (gather) woken.emplace(ex.context());
        for (int i = 0; i < kTasks; ++i) (void)std::move(senders[static_cast<std::size_t>(i)]).send(i);
        in_finish = true;
        if (woken) woken->finish();
        in_finish = false;
      });
    });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return ran.size() == kTasks;
    }));
    std::size_t inside = 0;
    while (inside < ran.size() && ran[inside].second) ++inside;
    for (std::size_t i = inside; i < ran.size(); ++i) EXPECT_FALSE(ran[i].second) << i;
    for (std::size_t i = 0; i < inside; ++i) EXPECT_EQ(ran[i].first, static_cast<int>(i));
    if (gather) {
      EXPECT_GT(inside, 1u);
      EXPECT_LT(inside, static_cast<std::size_t>(kTasks));  // bounded
    } else {
      EXPECT_EQ(inside, 0u);
    }
  }
}

// A task that the gathered tasks wake (the transport's writer, woken by each
// request) runs inside `finish` too, once, after all of them: it finds every
// one's message waiting.
TEST(Strand, TaskWokenByGatheredTasksRunsOnceAfterThem) {
  Runtime runtime{1};
  constexpr int kTasks = 10;
  struct Seen {
    std::atomic<int> parked{0};
    std::atomic<bool> in_finish{false};
    std::mutex mu;
    std::vector<int> ran;      // the tasks, and -n for the writer taking n messages
    std::vector<bool> inside;  // each entry of `ran` ran inside finish
  } seen;
  auto [tx, rx] = unbounded<int>();
  auto writer = spawn(runtime.executor(), [](Seen& seen, Receiver<int> rx) -> awaitable<void> {
    ++seen.parked;
    while (auto first = co_await rx.recv()) {
      int n = 1;
      while (rx.try_recv()) ++n;
      std::lock_guard lock(seen.mu);
      seen.ran.push_back(-n);
      seen.inside.push_back(seen.in_finish.load());
    }
  }(seen, std::move(rx)));
  std::vector<OneshotSender<int>> senders;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto [otx, orx] = oneshot<int>();
    senders.push_back(std::move(otx));
    tasks.push_back(spawn(runtime.executor(), [](Seen& seen, OneshotReceiver<int> rx,
                                                 UnboundedSender<int> out) -> awaitable<void> {
      ++seen.parked;
      auto v = co_await rx.recv();
      {
        std::lock_guard lock(seen.mu);
        seen.ran.push_back(v.value_or(-1));
        seen.inside.push_back(seen.in_finish.load());
      }
      (void)out.send(1);
    }(seen, std::move(orx), tx)));
  }
  ASSERT_TRUE(eventually([&] { return seen.parked.load() == kTasks + 1; }));
  runtime.executor().with_executor([&](const asio::io_context::executor_type& ex) {
    asio::post(ex, [&, ex] {
      detail::GatherWakes woken(ex.context());
      for (auto& s : senders) (void)std::move(s).send(static_cast<int>(&s - senders.data()));
      seen.in_finish = true;
      woken.finish();
      seen.in_finish = false;
    });
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen.mu);
    int messages = 0;
    for (int r : seen.ran) messages -= std::min(r, 0);
    return messages == kTasks;
  }));
  std::vector<int> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back(i);
  expected.push_back(-kTasks);
  EXPECT_EQ(seen.ran, expected);
  EXPECT_EQ(seen.inside, std::vector<bool>(kTasks + 1, true));
  { auto closing = std::move(tx); }
  for (auto& t : tasks) (void)block_on(runtime.executor(), t.join());
  (void)block_on(runtime.executor(), writer.join());
}

// Tasks queued behind a handler that shuts the runtime down never run; they
// are destroyed with the context and end as aborted.
TEST(Strand, QueuedTasksAreDestroyedUnrunAtShutdown) {
  std::atomic<int> ran{0};
  std::vector<Task<void>> queued;
  {
    Runtime runtime{1};
    std::promise<void> gate;
    spawn(runtime.executor(), [](std::shared_future<void> gate, Runtime& runtime) -> awaitable<void> {
      gate.wait();
      runtime.shutdown();
      co_return;
    }(gate.get_future().share(), runtime)).detach();
    for (int i = 0; i < 10; ++i)
      queued.push_back(spawn(runtime.executor(), [](std::atomic<int>& ran) -> awaitable<void> {
        ++ran;
        co_return;
      }(ran)));
    gate.set_value();
    ASSERT_TRUE(eventually([&] {
      return std::all_of(queued.begin(), queued.end(), [](const Task<void>& t) { return t.is_finished(); });
    }));
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace korvane::rt
