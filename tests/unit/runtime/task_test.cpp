#include "harness.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace korvane::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::block_on;
using test::eventually;

// Counts destructor runs of the frames that hold it.
struct Tracker {
  std::atomic<int>* count;
  explicit Tracker(std::atomic<int>& c) : count(&c) {}
  Tracker(Tracker&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
  ~Tracker() {
    if (count) ++*count;
  }
};

TEST(Task, JoinGivesValueOrFailure) {
  Runtime runtime{2};
  auto r = block_on(runtime.executor(), []() -> awaitable<std::pair<TaskResult<int>, TaskResult<void>>> {
    auto ok = spawn(Executor::current(), []() -> awaitable<int> { co_return 42; }());
    auto bad = spawn(Executor::current(), []() -> awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    auto a = co_await ok.join();
    auto b = co_await bad.join();
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(r.first);
  EXPECT_EQ(*r.first, 42);
  ASSERT_FALSE(r.second);
  EXPECT_EQ(r.second.error().kind, TaskError::Kind::Failed);
  EXPECT_EQ(r.second.error().message, "boom");
}

TEST(Task, DroppedHandleDetaches) {
  Runtime runtime{2};
  auto [tx, rx] = oneshot<int>();
  auto [done_tx, done_rx] = oneshot<int>();
  spawn(runtime.executor(), [](OneshotReceiver<int> rx, OneshotSender<int> done) -> awaitable<void> {
    auto v = co_await rx.recv();
    (void)std::move(done).send(v ? *v : -1);
  }(std::move(rx), std::move(done_tx))).detach();
  ASSERT_TRUE(std::move(tx).send(9));
  auto v = block_on(runtime.executor(), [](OneshotReceiver<int> r) -> awaitable<std::expected<int, Closed>> {
    co_return co_await r.recv();
  }(std::move(done_rx)));
  EXPECT_EQ(v, 9);
}

// A task aborted while it waits on any primitive ends as aborted, its frame
// is destroyed, and the primitive stays usable.
TEST(Task, AbortWhileWaitingOnEachPrimitive) {
  Runtime runtime{4};
  auto ex = runtime.executor();
  auto [otx, orx] = oneshot<int>();
  auto [mtx, mrx] = unbounded<int>();
  auto [btx, brx] = mpsc<int>(1);
  ASSERT_TRUE(btx.try_send(0));  // full: the next send waits
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  Notify notify;
  CancellationToken token;
  auto forever = spawn(ex, []() -> awaitable<void> { co_await sleep(1h); }());

  std::atomic<int> destroyed{0};
  std::vector<Task<void>> tasks;
  auto wait_in_task = [&](auto wait) {
    return spawn(ex, [](auto wait, Tracker, int n) -> awaitable<void> {
      co_await wait();
      ADD_FAILURE() << "wait " << n << " returned";
    }(wait, Tracker(destroyed), static_cast<int>(tasks.size())));
  };
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await orx.recv(); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await mrx.recv(); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await btx.send(1); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await mutex.lock(); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await notify.notified(); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await token.cancelled(); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await forever.join(); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> { co_await sleep(1h); }));
  tasks.push_back(wait_in_task([&]() -> awaitable<void> {
    co_await select(orx.on_recv(), mrx.on_recv(), token.on_cancelled(), after(1h));
  }));
  for (auto& t : tasks) t.abort();
  auto results = block_on(ex, [](std::vector<Task<void>>& tasks) -> awaitable<std::vector<TaskResult<void>>> {
    std::vector<TaskResult<void>> out;
    for (auto& t : tasks) out.push_back(co_await t.join());
    co_return out;
  }(tasks));
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_TRUE(results[i].error().aborted()) << i;
  }
  EXPECT_EQ(destroyed.load(), static_cast<int>(tasks.size()));

  // Nothing was taken or left registered: the primitives still work.
  ASSERT_TRUE(mtx.send(5));
  EXPECT_EQ(mrx.try_recv(), 5);
  ASSERT_TRUE(std::move(otx).send(6));
  EXPECT_EQ(orx.try_recv(), 6);
  held.reset();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_EQ(mrx.try_recv().error(), TryRecvError::Empty);
  forever.abort();
}

// Abort lands before, during or after the task parks; it must always end it.
TEST(Task, AbortRacesParking) {
  Runtime runtime{4};
  for (int i = 0; i < 1000; ++i) {
    CancellationToken token;
    std::atomic<bool> started{false};
    auto t = spawn(runtime.executor(), [](CancellationToken token, std::atomic<bool>& started) -> awaitable<void> {
      started = true;
      co_await token.cancelled();
    }(token, started));
    if (i % 2) {
      ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    t.abort();
    ASSERT_TRUE(eventually([&] { return t.is_finished(); })) << i;
  }
}

TEST(Task, AbortBeforeFirstRunSkipsBody) {
  Runtime runtime{1};
  std::atomic<bool> ran{false};
  auto gate = std::make_shared<std::promise<void>>();
  // Hold the only worker so the next task cannot start before the abort.
  auto blocker = spawn(runtime.executor(), [](std::shared_future<void> f) -> awaitable<void> {
    f.wait();
    co_return;
  }(gate->get_future().share()));
  auto task = spawn(runtime.executor(), [](std::atomic<bool>& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  task.abort();
  gate->set_value();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_FALSE(ran.load());
}

// Records, when destroyed, whether the task that holds it already said it
// had finished: a joiner woken then could see the task's arguments alive.
struct FinishProbe {
  const Task<void>* task;
  std::atomic<int>* seen;  // 0 alive, 1 destroyed before the end, 2 after it
  FinishProbe(const Task<void>& t, std::atomic<int>& s) : task(&t), seen(&s) {}
  FinishProbe(FinishProbe&& o) noexcept : task(o.task), seen(std::exchange(o.seen, nullptr)) {}
  ~FinishProbe() {
    if (seen) *seen = task->is_finished() ? 2 : 1;
  }
};

// However a task ends, its frame and arguments are gone before joiners wake.
TEST(Task, ArgumentsAreGoneBeforeTheTaskReportsFinished) {
  enum class End { AbortedBeforeRun, AbortedWhileWaiting, Returned };
  for (auto end : {End::AbortedBeforeRun, End::AbortedWhileWaiting, End::Returned}) {
    SCOPED_TRACE(static_cast<int>(end));
    Runtime runtime{1};
    std::promise<void> gate;
    // Hold the only worker so that the handle is set (and the abort lands)
    // before the task can start.
    auto blocker = spawn(runtime.executor(), [](std::shared_future<void> f) -> awaitable<void> {
      f.wait();
      co_return;
    }(gate.get_future().share()));
    CancellationToken never;
    std::atomic<bool> started{false};
    std::atomic<int> seen{0};
    Task<void> task;
    task = spawn(runtime.executor(), [](FinishProbe, CancellationToken never, std::atomic<bool>& started,
                                        bool wait) -> awaitable<void> {
      started = true;
      if (wait) co_await never.cancelled();
    }(FinishProbe(task, seen), never, started, end == End::AbortedWhileWaiting));
    if (end == End::AbortedBeforeRun) task.abort();
    gate.set_value();
    if (end == End::AbortedWhileWaiting) {
      ASSERT_TRUE(eventually([&] { return started.load(); }));
      task.abort();
    }
    auto r = block_on(runtime.executor(), [](Task<void> t) -> awaitable<TaskResult<void>> { co_return co_await t.join(); }(task));
    EXPECT_EQ(static_cast<bool>(r), end == End::Returned);
    EXPECT_EQ(started.load(), end != End::AbortedBeforeRun);
    EXPECT_EQ(seen.load(), 1);
  }
}

TEST(Runtime, ShutdownDestroysLiveTasksWherePrimitivesOutliveIt) {
  std::atomic<int> destroyed{0};
  std::atomic<int> started{0};
  auto [tx, rx] = oneshot<int>();
  auto [mtx, mrx] = unbounded<int>();
  Task<void> parked;
  {
    Runtime runtime{3};
    auto ex = runtime.executor();
    // Parked on a channel whose sender this thread keeps: only shutdown can end it.
    parked = spawn(ex, [](OneshotReceiver<int> rx, Tracker, std::atomic<int>& started) -> awaitable<void> {
      ++started;
      co_await rx.recv();
    }(std::move(rx), Tracker(destroyed), started));
    spawn(ex, [](Tracker, std::atomic<int>& started) -> awaitable<void> {
      ++started;
      co_await sleep(1h);
    }(Tracker(destroyed), started)).detach();
    spawn(ex, [](UnboundedSender<int>, Tracker, std::atomic<int>& started) -> awaitable<void> {
      CancellationToken never;
      ++started;
      co_await never.cancelled();
    }(mtx, Tracker(destroyed), started)).detach();
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    EXPECT_EQ(destroyed.load(), 0);
    runtime.shutdown();
    EXPECT_EQ(destroyed.load(), 3);
    EXPECT_TRUE(parked.is_finished());
    EXPECT_FALSE(ex.is_running());

    // Spawning on a runtime that is gone destroys the body at once, unrun.
    spawn(ex, [](Tracker) -> awaitable<void> {
      ADD_FAILURE() << "ran after shutdown";
      co_return;
    }(Tracker(destroyed))).detach();
    EXPECT_EQ(destroyed.load(), 4);
  }
  // Handles and channels outlive the runtime safely.
  parked.abort();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
  EXPECT_TRUE(mtx.send(1));  // the receiver lives on this thread
}

TEST(Runtime, ShutdownFromOwnWorkerAndSeveralRuntimes) {
  Runtime a{2};
  Runtime b{2};
  auto bx = b.executor();
  spawn(a.executor(), [](Runtime& a) -> awaitable<void> {
    a.shutdown();
    co_return;
  }(a)).detach();
  ASSERT_TRUE(eventually([&] { return !a.executor().is_running(); }));
  // The other runtime is untouched.
  EXPECT_EQ(block_on(bx, []() -> awaitable<int> { co_return 3; }()), 3);
}

TEST(Runtime, HandlerExceptionDoesNotKillWorker) {
  Runtime runtime{1};
  runtime.executor().with_executor([](const auto& ex) {
    boost::asio::post(ex, [] { throw std::runtime_error("stray"); });
  });
  EXPECT_EQ(block_on(runtime.executor(), []() -> awaitable<int> { co_return 1; }()), 1);
}

}  // namespace
}  // namespace korvane::rt
