// Deferred replies: an answered one leaves at once with its host context
// copy and task handle; clear() answers the rest before it aborts them.
#include "action_fixture.hpp"

#include "actor-plugin/actions/args.hpp"
#include "actor-plugin/actions/vars.hpp"
#include "runtime/sync.hpp"
#include "support/block_on.hpp"

namespace korvane::plugin::testing {
namespace {

using actions::DeferredReply;

// With a null `go` the reply is answered as soon as the task runs; otherwise the task parks until
// notified. The answer is sent only when claim() succeeds, so a reply already claimed elsewhere
// gets no second one.
boost::asio::awaitable<void> answer_after(std::shared_ptr<DeferredReply> reply, std::shared_ptr<rt::Notify> go) {
  if (go) co_await go->notified();
  if (reply->claim()) actions::reply_ok(reply->ctx(), reply->request_id(), std::int64_t(7));
}

class DeferredReplies : public ActionTest {
 protected:
  // Includes whatever the fixture itself already holds, so tests compare it with a baseline taken
  // before start() and not with zero.
  std::int64_t live_refs() const {
    auto r = instance_->records();
    return std::int64_t(r.retains) - std::int64_t(r.releases);
  }
  // Starts `count` replies from a task of the runtime, as the worker does.
  void start(int count, const std::shared_ptr<rt::Notify>& go) {
    // run() returns when this loop ends, not when the replies are answered, so callers must poll
    // for the answers.
    run([](actions::Vars& vars, HostCtx ctx, int count, std::shared_ptr<rt::Notify> go,
           std::uint64_t first) -> boost::asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        auto reply = std::make_shared<DeferredReply>(ctx, first + i);
        vars.deferred_replies.start(reply, answer_after(reply, go));
      }
      co_return;
    }(vars_, *ctx_, count, go, next_id_));
    // Keeps request ids distinct across calls: start(3) from id 1 uses 1 to 3, and a following
    // start(4) uses 4 to 7.
    next_id_ += count;
  }
  std::size_t replies_with(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& r : instance_->records().replies) n += r.text() == text;
    return n;
  }
};

TEST_F(DeferredReplies, AnsweredRepliesLeaveNothingBehind) {
  const auto before = live_refs();
  start(500, nullptr);
  ASSERT_TRUE(korvane::testing::eventually([&] { return instance_->records().replies.size() == 500; }));
  // A recorded reply does not mean its task is over, since the task sends it before it ends. The
  // entry and the host references may go slightly later, hence the second poll.
  EXPECT_TRUE(korvane::testing::eventually([&] { return vars_.deferred_replies.size() == 0 && live_refs() == before; }))
      << vars_.deferred_replies.size() << " entries, " << live_refs() - before << " host references left";
  EXPECT_TRUE(vars_.empty());
}

TEST_F(DeferredReplies, ClearAnswersTheWaitingOnesAndAbortsThem) {
  const auto before = live_refs();
  auto go = std::make_shared<rt::Notify>();
  start(3, nullptr);
  start(4, go);
  // Seven were started, so a size of 4 means the three immediate ones have left and only the
  // waiting ones remain.
  ASSERT_TRUE(korvane::testing::eventually([&] { return vars_.deferred_replies.size() == 4; }));
  vars_.clear();
  EXPECT_EQ(vars_.deferred_replies.size(), 0u);
  EXPECT_EQ(replies_with(actions::DEFERRED_REPLY_SHUT_DOWN), 4u);
  go->notify_waiters();  // an aborted task answers nothing more
  EXPECT_TRUE(korvane::testing::eventually([&] { return live_refs() == before; }));
  // Three answered by their tasks plus four by clear(); a double answer would make the count
  // larger.
  EXPECT_EQ(instance_->records().replies.size(), 7u);
}

}  // namespace
}  // namespace korvane::plugin::testing
