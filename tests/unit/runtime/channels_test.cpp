/*
 * Tests the oneshot and mpsc channels together with cancellation, select, timeouts and task abort.
 * Most tests build a channel, move one end into a thread or a task, and drive the other from a
 * coroutine that block_on runs to its result. Channel ends are passed as coroutine parameters, so
 * they live in the coroutine's frame and are dropped with it; several tests rely on that drop to
 * close a channel. Two tests go below the public calls: one registers a branch by hand, the other
 * fixes the order in which senders start to wait.
 */
#include "harness.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace korvane::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::block_on;

// Gives each test its own runtime with four threads. The executor is declared after the runtime
// because it is initialised from it.
struct RuntimeTest : ::testing::Test {
  Runtime runtime{4};
  Executor ex = runtime.executor();
};

TEST_F(RuntimeTest, OneshotDeliversFromAnotherThread) {
  auto [tx, rx] = oneshot<std::string>();
  // Sending consumes the sender, hence the move on the call and the mutable lambda.
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("hi")); });
  auto v = block_on(ex, [](OneshotReceiver<std::string> rx) -> awaitable<std::expected<std::string, Closed>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  t.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "hi");
}

TEST_F(RuntimeTest, OneshotDroppedSenderCloses) {
  auto [tx, rx] = oneshot<int>();
  // The sender ends unsent at the close of the lambda, which must wake the receiver with Closed
  // instead of leaving it waiting.
  std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  auto v = block_on(ex, [](OneshotReceiver<int> rx) -> awaitable<std::expected<int, Closed>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  t.join();
  EXPECT_FALSE(v);
}

TEST_F(RuntimeTest, OneshotSendToDroppedReceiverGivesValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(rx); }
  auto r = std::move(tx).send("back");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "back");
}

TEST_F(RuntimeTest, LosingSelectBranchTakesNothing) {
  auto [tx, rx] = unbounded<int>();
  CancellationToken token;
  // Cancelling before the select makes both branches ready at once, so the order of the arguments
  // decides.
  token.cancel();
  ASSERT_TRUE(tx.send(7));
  // Biased towards the token: the queued value must stay queued.
  auto idx = block_on(ex, [](CancellationToken token, Receiver<int>& rx) -> awaitable<std::size_t> {
    auto r = co_await select_biased(token.on_cancelled(), rx.on_recv());
    co_return r.index();
  }(token, rx));
  EXPECT_EQ(idx, 0u);
  auto v = rx.try_recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
}

// A branch moved after it registered stays registered (and only the moved-to
// copy): the next send wakes its waiter, and once it is gone sends touch nothing.
TEST_F(RuntimeTest, BranchMovedWhileRegisteredStillWakes) {
  auto [tx, rx] = unbounded<int>();
  auto woke = block_on(ex, [](Receiver<int>& rx, UnboundedSender<int>& tx) -> awaitable<bool> {
    // Does by hand what an awaiting receive does: register a waiter through poll, park, then poll
    // again.
    auto w = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
    w->reset();
    // Held in an optional so that the source of the move can be destroyed while the moved-to
    // branch lives on.
    std::optional<Receiver<int>::Branch> first(rx.on_recv());
    if (first->poll(w)) co_return false;
    Receiver<int>::Branch moved(std::move(*first));
    // Destroying the moved-from branch must not remove the registration that now belongs to the
    // other one.
    first.reset();
    std::thread t([&tx] { (void)tx.send(1); });
    co_await detail::park(*w);
    t.join();
    // The wake-up carries no value; this second poll takes it. An empty outer optional means not
    // ready, an empty inner one means closed.
    auto v = moved.poll(w);
    co_return v && *v == std::optional<int>(1);
  }(rx, tx));
  EXPECT_TRUE(woke);
  EXPECT_TRUE(tx.send(2));  // no registration left to wake
  EXPECT_EQ(rx.try_recv().value_or(0), 2);
}

TEST_F(RuntimeTest, TimeoutFiresAndPassesThrough) {
  auto slow = block_on(ex, []() -> awaitable<std::expected<int, TimedOut>> {
    auto r = co_await timeout(20ms, []() -> awaitable<int> {
      co_await sleep(10s);
      co_return 1;
    }());
    co_return r;
  }());
  EXPECT_FALSE(slow);
  auto fast = block_on(ex, []() -> awaitable<std::expected<int, TimedOut>> {
    co_return co_await timeout(10s, []() -> awaitable<int> { co_return 2; }());
  }());
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 2);
}

TEST_F(RuntimeTest, AbortWhileWaitingOnOneshot) {
  auto [tx, rx] = oneshot<int>();
  // The lambda object dies at the end of this statement while the task may still run, so the
  // receiver is a parameter, kept in the frame, and not a capture.
  auto task = spawn(ex, [](OneshotReceiver<int> rx) -> awaitable<int> {
    auto v = co_await rx.recv();
    co_return v ? *v : -1;
  }(std::move(rx)));
  task.abort();
  auto r = block_on(ex, [](Task<int> t) -> awaitable<TaskResult<int>> { co_return co_await t.join(); }(task));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().aborted());
  // The receiver went with the task's frame.
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(RuntimeTest, BoundedSendWaitsForSpace) {
  auto [tx, rx] = mpsc<int>(1);
  // With room for one value, the producer has to wait for the consumer between sends. Its sender
  // ends with its frame, which closes the queue and ends the receive loop below.
  auto got = block_on(ex, [](Sender<int> tx, Receiver<int> rx) -> awaitable<std::vector<int>> {
    auto producer = spawn(Executor::current(), [](Sender<int> tx) -> awaitable<void> {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(i));
    }(std::move(tx)));
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Senders that wait for room keep their order, and a send that does not wait
// never takes the room one of them is waiting for.
TEST(Bounded, WaitingSendersAreServedInTheirOrder) {
  Runtime one{1};  // one thread: a sender that said it starts is waiting before anything else runs
  auto [tx, rx] = mpsc<int>(1);
  auto got = block_on(one.executor(), [](Sender<int> tx, Receiver<int> rx) -> awaitable<std::vector<int>> {
    // Takes the only slot, so the eight senders spawned below all have to wait.
    EXPECT_TRUE(tx.try_send(0));
    auto [started_tx, started] = unbounded<int>();
    std::vector<Task<void>> waiting;
    for (int i = 1; i <= 8; ++i) {
      waiting.push_back(spawn(Executor::current(),
                              [](Sender<int> tx, UnboundedSender<int> started, int i) -> awaitable<void> {
                                (void)started.send(i);
                                EXPECT_TRUE(co_await tx.send(i));
                              }(tx, started_tx, i)));
      // Waiting for each start before spawning the next sender fixes the waiting order as 1 to 8.
      EXPECT_EQ(co_await started.recv(), i);
    }
    std::vector<int> out;
    // Taking 0 frees the slot, but it is already owed to sender 1, so the try_send of 99 must
    // report Full.
    out.push_back(*co_await rx.recv());
    auto overtaking = tx.try_send(99);
    EXPECT_FALSE(overtaking);
    if (!overtaking) {
      EXPECT_EQ(overtaking.error().kind, TrySendError<int>::Kind::Full);
    }
    while (out.size() < 9) out.push_back(*co_await rx.recv());
    for (auto& t : waiting) co_await t.join();
    // With nobody waiting any more, the free slot is open to try_send again. This coroutine still
    // holds a sender, so the queue is not closed and the loop above counts to nine instead of
    // waiting for the end.
    EXPECT_TRUE(tx.try_send(9));
    out.push_back(*co_await rx.recv());
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace korvane::rt
