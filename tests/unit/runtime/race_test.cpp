// Cancellation racing completion, and many threads at once. Each test checks
// an invariant that a lost wake-up, a value taken by a loser or a race would
// break; TSan runs them too.
#include "harness.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvane::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::block_on;
using test::eventually;

// Alive instances, to catch values leaked or destroyed twice.
struct Counted {
  static inline std::atomic<int> alive{0};
  int id = 0;
  explicit Counted(int i) : id(i) { ++alive; }
  Counted(Counted&& o) noexcept : id(o.id) { ++alive; }
  Counted& operator=(Counted&&) = default;
  ~Counted() { --alive; }
};

// The result of a task that has finished, taken without a runtime.
template <class T>
TaskResult<T> block_on_result(Task<T>& t) {
  auto branch = t.on_join();
  auto r = branch.poll(nullptr);
  if (!r) return std::unexpected(TaskError{TaskError::Kind::Failed, "not finished", nullptr});
  return std::move(*r);
}

TEST(Race, OneshotSendVersusAbort) {
  Runtime runtime{4};
  constexpr int kRounds = 2000;
  int delivered = 0, refused = 0, dropped = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The last round's join returned and its channel is gone: so is its value.
    ASSERT_EQ(Counted::alive.load(), 0) << "after round " << i - 1;
    auto [tx, rx] = oneshot<Counted>();
    auto task = spawn(runtime.executor(), [](OneshotReceiver<Counted> rx) -> awaitable<int> {
      auto v = co_await rx.recv();
      co_return v ? v->id : -1;
    }(std::move(rx)));
    bool sent;
    if (i % 2) {
      task.abort();
      sent = static_cast<bool>(std::move(tx).send(Counted(i)));
    } else {
      sent = static_cast<bool>(std::move(tx).send(Counted(i)));
      task.abort();
    }
    auto r = block_on(runtime.executor(), [](Task<int> t) -> awaitable<TaskResult<int>> { co_return co_await t.join(); }(task));
    if (r) {
      ASSERT_TRUE(sent);
      ASSERT_EQ(*r, i);
      ++delivered;
    } else {
      ASSERT_TRUE(r.error().aborted());
      ++(sent ? dropped : refused);
    }
  }
  EXPECT_EQ(delivered + refused + dropped, kRounds);
  EXPECT_EQ(Counted::alive.load(), 0);
}

// Consumers select between the queue and a token while producers on plain
// threads send and consumers are aborted at random: every value is received
// exactly once or still queued.
// A value sent from a thread of its own (an engine completion) while the
// runtime shuts down wakes a task that is parked, being destroyed or gone;
// whichever it meets, nothing of the runtime may be touched once shutdown has
// returned (ASan sees the use after free that a late wake-up once made).
TEST(Race, SendDuringShutdownNeverTouchesTheGoneRuntime) {
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    auto runtime = std::make_unique<Runtime>(2);
    auto [tx, rx] = oneshot<Counted>();
    std::atomic<bool> parked{false};
    spawn(runtime->executor(), [](OneshotReceiver<Counted> rx, std::atomic<bool>& parked) -> awaitable<void> {
      parked = true;
      (void)co_await rx.recv();
    }(std::move(rx), parked));
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    std::atomic<bool> go{false};
    std::thread sender([&, tx = std::move(tx)]() mutable {
      while (!go.load()) {
      }
      // Spread the sends over the whole of the shutdown.
      for (int spin = i % 64 * 16; spin > 0; --spin) go.load();
      (void)std::move(tx).send(Counted(i));
    });
    go = true;
    runtime.reset();
    sender.join();
  }
  EXPECT_EQ(Counted::alive.load(), 0);
}

// Plain threads spawn while the runtime shuts down: every task either ran or
// ended aborted without running, and each body is destroyed exactly once.
TEST(Race, SpawnDuringShutdownRunsOrAbortsEveryTask) {
  constexpr int kRounds = 100, kThreads = 3, kSpawns = 50;
  for (int i = 0; i < kRounds; ++i) {
    auto runtime = std::make_unique<Runtime>(2);
    auto ex = runtime->executor();
    std::atomic<int> ran{0};
    std::vector<std::vector<Task<void>>> tasks(kThreads);
    std::vector<std::thread> spawners;
    for (auto& mine : tasks)
      spawners.emplace_back([&ex, &ran, &mine] {
        for (int k = 0; k < kSpawns; ++k)
          mine.push_back(spawn(ex, [](Counted, std::atomic<int>& ran) -> awaitable<void> {
            ++ran;
            co_return;
          }(Counted(k), ran)));
      });
    std::this_thread::sleep_for(std::chrono::microseconds(i % 10 * 20));
    runtime.reset();
    for (auto& t : spawners) t.join();
    int aborted = 0;
    for (auto& mine : tasks)
      for (auto& t : mine) {
        ASSERT_TRUE(t.is_finished());
        auto r = block_on_result(t);
        if (!r) ++aborted;
        ASSERT_TRUE(r || r.error().aborted());
      }
    EXPECT_EQ(ran.load() + aborted, kThreads * kSpawns) << "round " << i;
    ASSERT_EQ(Counted::alive.load(), 0) << "round " << i;
  }
}

TEST(Race, SelectLosersAndAbortsNeverLoseQueuedValues) {
  Runtime runtime{4};
  auto ex = runtime.executor();
  auto [tx, rx] = unbounded<int>();
  CancellationToken stop;
  std::mutex seen_mutex;
  std::vector<int> seen;
  std::vector<Task<void>> consumers;
  for (int c = 0; c < 8; ++c) {
    consumers.push_back(spawn(ex, [](Receiver<int>& rx, CancellationToken stop, std::mutex& m, std::vector<int>& seen) -> awaitable<void> {
      for (;;) {
        auto r = co_await select(rx.on_recv(), stop.on_cancelled(), after(1ms));
        if (r.index() == 1) co_return;
        if (r.index() == 0) {
          auto v = std::get<0>(r);
          if (!v) co_return;
          std::lock_guard lock(m);
          seen.push_back(*v);
        }
      }
    }(rx, stop, seen_mutex, seen)));
  }
  constexpr int kPerProducer = 3000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i));
    });
  for (int c = 0; c < 8; c += 2) consumers[c].abort();
  for (auto& t : producers) t.join();
  stop.cancel();
  ASSERT_TRUE(block_on(ex, [](std::vector<Task<void>>& ts) -> awaitable<bool> { co_return co_await join_all(std::span(ts), 10s); }(consumers)));
  while (auto v = rx.try_recv()) seen.push_back(*v);
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 4u * kPerProducer);
  for (int i = 0; i < 4 * kPerProducer; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Race, NotifyPermitSurvivesAbortedWaiter) {
  Runtime runtime{4};
  auto ex = runtime.executor();
  for (int i = 0; i < 1000; ++i) {
    Notify n;
    auto waiter = spawn(ex, [](Notify n) -> awaitable<void> { co_await n.notified(); }(n));
    if (i % 2) {
      n.notify_one();
      waiter.abort();
    } else {
      waiter.abort();
      n.notify_one();
    }
    auto r = block_on(ex, [](Task<void> t) -> awaitable<TaskResult<void>> { co_return co_await t.join(); }(waiter));
    // The permit went to the waiter or is still there, never both, never neither.
    auto left = block_on(ex, [](Notify n) -> awaitable<bool> {
      co_return (co_await select_biased(n.on_notified(), after(0ms))).index() == 0;
    }(n));
    ASSERT_NE(static_cast<bool>(r), left) << i;
  }
}

// Many tasks contend for one mutex; some give up through a select with a
// deadline. A lost hand-over would leave a waiter stuck; a broken lock, a race.
TEST(Race, MutexUnderContentionWithGiveUps) {
  Runtime runtime{4};
  auto ex = runtime.executor();
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> gave_up{0};
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(ex, [](AsyncMutex m, int& counter, std::atomic<int>& gave_up, bool impatient) -> awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        if (impatient) {
          auto r = co_await select(m.on_lock(), after(50us));
          if (r.index() == 1) {
            ++gave_up;
            continue;
          }
          int v = counter;
          co_await sleep(0ms);
          counter = v + 1;
        } else {
          auto guard = co_await m.lock();
          int v = counter;
          co_await sleep(0ms);
          counter = v + 1;
        }
      }
    }(mutex, counter, gave_up, t % 2 == 1)));
  }
  ASSERT_TRUE(block_on(ex, [](std::vector<Task<void>>& ts) -> awaitable<bool> { co_return co_await join_all(std::span(ts), 15s); }(tasks)));
  EXPECT_EQ(counter + gave_up.load(), 8 * 300);
}

TEST(Race, BroadcastManyProducersEveryReceiverAccountsForAll) {
  Runtime runtime{4};
  auto ex = runtime.executor();
  auto [tx, first] = broadcast<int>(64);
  std::vector<BroadcastReceiver<int>> receivers;
  receivers.push_back(std::move(first));
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  std::vector<Task<std::uint64_t>> counts;
  for (auto& rx : receivers) {
    counts.push_back(spawn(ex, [](BroadcastReceiver<int>& rx) -> awaitable<std::uint64_t> {
      std::uint64_t n = 0;
      for (;;) {
        auto r = co_await rx.recv();
        if (r) ++n;
        else if (r.error().lagged()) n += r.error().missed;
        else co_return n;
      }
    }(rx)));
  }
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) tx.send(i);
    });
  { auto last = std::move(tx); }
  for (auto& t : producers) t.join();
  for (auto& c : counts) {
    auto n = block_on(ex, [](Task<std::uint64_t>& t) -> awaitable<TaskResult<std::uint64_t>> { co_return co_await t.join(); }(c));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u * kPerProducer);
  }
}

TEST(Race, TimeoutVersusCompletion) {
  Runtime runtime{4};
  auto ex = runtime.executor();
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = oneshot<Counted>();
    std::thread sender([tx = std::move(tx), i]() mutable { (void)std::move(tx).send(Counted(i)); });
    auto r = block_on(ex, [](OneshotReceiver<Counted> rx) -> awaitable<std::expected<int, TimedOut>> {
      auto v = co_await timeout(50us, [](OneshotReceiver<Counted> rx) -> awaitable<int> {
        auto v = co_await rx.recv();
        co_return v ? v->id : -1;
      }(std::move(rx)));
      co_return v;
    }(std::move(rx)));
    sender.join();
    if (r) {
      ASSERT_EQ(*r, i);
    }
  }
  EXPECT_EQ(Counted::alive.load(), 0);
}

}  // namespace
}  // namespace korvane::rt
