/*
 * Tests the broadcast and watch channels, mostly on one thread through non-waiting calls, so each
 * outcome is exact. A receiver or sender is ended by moving it into a local named gone, whose
 * scope then closes. Where threads are involved, a plain thread sends while a coroutine run by
 * block_on receives, and the checks hold for any interleaving.
 */
#include "harness.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::rt {
namespace {

using boost::asio::awaitable;
using test::block_on;

TEST(Broadcast, LaggedReceiverLearnsHowManyAndResumesAtOldest) {
  auto [tx, rx] = broadcast<int>(4);
  // Send returns the number of receivers, and a full buffer neither refuses nor waits: the oldest
  // value gives way.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().lagged());
  // Ten values went through room for four, so 0 to 5 are lost and 6 to 9 remain. Reporting the
  // loss also moves the receiver on, so the next read gives 6.
  EXPECT_EQ(r.error().missed, 6u);
  for (int i = 6; i < 10; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::Kind::Empty);
}

TEST(Broadcast, ReceiversSubscribersAndClose) {
  auto [tx, rx] = broadcast<std::string>(8);
  {
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send("lost"), 0u);  // nobody listens: not kept for later subscribers
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send("x"), 2u);
  EXPECT_EQ(*a.try_recv(), "x");
  {
    auto copy = tx;
    EXPECT_EQ(copy.send("y"), 2u);
  }
  {
    // The copy made above has already ended, so this ends the last sender and closes the channel.
    auto gone = std::move(tx);
  }
  // Still open for what is kept, then closed.
  EXPECT_EQ(*a.try_recv(), "y");
  EXPECT_TRUE(a.try_recv().error().closed());
  EXPECT_EQ(*b.try_recv(), "x");
  EXPECT_EQ(*b.try_recv(), "y");
  EXPECT_TRUE(b.try_recv().error().closed());
}

TEST(Broadcast, ValueReleasedOnceEveryReceiverHasIt) {
  auto [tx, rx] = broadcast<std::shared_ptr<int>>(4);
  auto other = tx.subscribe();
  auto v = std::make_shared<int>(1);
  tx.send(v);
  // One count is v and the other is the channel's single stored copy, shared by both receivers.
  EXPECT_EQ(v.use_count(), 2);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(v.use_count(), 2);  // `other` has yet to read it
  {
    auto gone = std::move(other);
  }
  // Dropping the last receiver that still had to read the value must release it, just as reading
  // it would.
  EXPECT_EQ(v.use_count(), 1);
}

TEST(Broadcast, RecvWaitsAcrossThreadsAndEndsClosed) {
  Runtime runtime{2};
  auto [tx, rx] = broadcast<int>(1024);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 500; ++i) tx.send(i);
  });
  auto [got, missed] = block_on(runtime.executor(), [](BroadcastReceiver<int> rx) -> awaitable<std::pair<int, std::uint64_t>> {
    int got = 0;
    std::uint64_t missed = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (r) ++got;
      else if (r.error().lagged()) missed += r.error().missed;
      else break;
    }
    co_return std::pair{got, missed};
  }(std::move(rx)));
  producer.join();
  // How many values lag behind depends on timing, but each is either received or counted as
  // missed. The loop ends because the sender is destroyed with the thread's lambda.
  EXPECT_EQ(got + static_cast<int>(missed), 500);
}

TEST(Watch, KeepsValueWithoutReceiversAndAfterClose) {
  auto [tx, rx] = watch<int>(1);
  {
    auto gone = std::move(rx);
  }
  tx.send(5);
  EXPECT_EQ(*tx.borrow(), 5);
  auto late = tx.subscribe();
  EXPECT_EQ(*late.borrow(), 5);
  // A new subscriber starts with the current value marked as seen, so only a later send counts as
  // a change.
  EXPECT_FALSE(late.has_changed());
  auto second = tx;
  {
    auto gone = std::move(tx);
  }
  second.send(6);  // one sender left: still open
  EXPECT_TRUE(late.has_changed());
  {
    auto gone = std::move(second);
  }
  Runtime runtime{1};
  auto r = block_on(runtime.executor(), [](WatchReceiver<int>& rx) -> awaitable<std::pair<bool, bool>> {
    bool first = static_cast<bool>(co_await rx.changed());  // the unseen 6
    bool then = static_cast<bool>(co_await rx.changed());   // closed
    co_return std::pair{first, then};
  }(late));
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);
  EXPECT_EQ(*late.borrow(), 6);
}

TEST(Watch, WaitForSeesLatestAcrossThreads) {
  Runtime runtime{2};
  auto [tx, rx] = watch<int>(0);
  std::thread t([tx = std::move(tx)] {
    for (int i = 1; i <= 1000; ++i) tx.send(i);
  });
  auto v = block_on(runtime.executor(), [](WatchReceiver<int> rx) -> awaitable<std::expected<int, Closed>> {
    // Values in between may be skipped, but 1000 is the last one sent and stays readable after the
    // sender is gone, so the wait succeeds whatever the timing.
    co_return co_await rx.wait_for([](int v) { return v == 1000; });
  }(rx));
  t.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1000);
}

}  // namespace
}  // namespace korvane::rt
