#include "actor-plugin/actor_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_host.hpp"

namespace korvane::plugin {
namespace {

using namespace testing;

struct Seen {
  std::vector<ActorJob> jobs;
  const client::KorvaneConfigJson* config = nullptr;
  std::string sidecar_path, plugin_id;
  bool finished = false;
};

// Serves every job with an empty success, then lingers a little before it
// ends, so a loop that does not wait for it returns first.
boost::asio::awaitable<void> recording_worker(std::shared_ptr<Seen> seen, WorkerArgs args) {
  seen->config = args.config.get();
  seen->sidecar_path = args.sidecar_path;
  seen->plugin_id = args.plugin_id;
  while (auto job = co_await args.jobs.recv()) {
    args.ctx.reply_ok(request_id_of(*job), {});
    seen->jobs.push_back(std::move(*job));
  }
  boost::asio::steady_timer linger(co_await boost::asio::this_coro::executor, 20ms);
  co_await linger.async_wait(boost::asio::use_awaitable);
  seen->finished = true;
}

// Gives up its queue at once and says so through the log slot.
boost::asio::awaitable<void> vanishing_worker(WorkerArgs args) {
  { auto gone = std::move(args.jobs); }
  args.ctx.log(3, "worker gone");
  co_return;
}

class ActorLoop : public ::testing::Test {
 protected:
  boost::asio::awaitable<void> loop(WorkerFactory worker) {
    return actor_loop(HostCtx::adopt(host.adopted()), token, "/bin/sidecar", "korvane-plugin-x", config,
                      std::move(worker));
  }
  void expect_balanced() {
    EXPECT_TRUE(host.wait([&] { return host.retains == host.releases; }))
        << host.retains << " retains, " << host.releases << " releases";
  }

  FakeHost host;
  rt::Runtime runtime{2};
  rt::CancellationToken token;
  ConfigHandle config = std::make_shared<const client::KorvaneConfigJson>();
};

TEST_F(ActorLoop, QueuesWorkInOrderAndWaitsForTheWorker) {
  auto seen = std::make_shared<Seen>();
  host.push_event({0, event_bytes(BRELT_EVENT_ACTION, 1, {2, 0, 0, 0, 'l', 's', 0x80})});
  host.push_event({0, event_bytes(BRELT_EVENT_HTTP, 2, {0xa0})});
  host.push_event({0, event_bytes(7, 3, {0xff})});
  host.push_event({0, event_bytes(BRELT_EVENT_SLEEP, 4, {0xff})});
  host.push_event({0, event_bytes(BRELT_EVENT_DESTROY, 5)});
  host.push_event({BRELT_STATUS_FAILED, {'e', 'n', 'd'}});  // the stream ends with work still queued
  block_on(runtime.executor(), loop([seen](WorkerArgs a) { return recording_worker(seen, std::move(a)); }));

  EXPECT_TRUE(seen->finished);
  EXPECT_EQ(seen->config, config.get());  // the factory's record itself, not a copy
  EXPECT_EQ(seen->sidecar_path, "/bin/sidecar");
  EXPECT_EQ(seen->plugin_id, "korvane-plugin-x");
  ASSERT_EQ(seen->jobs.size(), 4u);
  const auto* action = std::get_if<job::Action>(&seen->jobs[0]);
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->request_id, 1u);
  EXPECT_EQ(action->payload, (Bytes{2, 0, 0, 0, 'l', 's', 0x80}));
  const auto* http = std::get_if<job::Http>(&seen->jobs[1]);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->payload, Bytes{0xa0});
  EXPECT_EQ(std::get<job::Sleep>(seen->jobs[2]).request_id, 4u);
  EXPECT_EQ(std::get<job::Destroy>(seen->jobs[3]).request_id, 5u);
  // Kind 7 was answered by the loop itself, ahead of the worker's answers to later jobs.
  const auto replies = host.replies_snapshot();
  ASSERT_EQ(replies.size(), 5u);
  std::vector<std::uint64_t> ids;
  for (const auto& r : replies) ids.push_back(r.id);
  EXPECT_LT(std::find(ids.begin(), ids.end(), 3u), std::find(ids.begin(), ids.end(), 4u));
  expect_balanced();
}

TEST_F(ActorLoop, WithTheWorkerGoneTheLoopAnswersEveryJob) {
  auto task = rt::spawn(runtime.executor(), loop(vanishing_worker));
  ASSERT_TRUE(host.wait([&] {
    return std::find(host.calls.begin(), host.calls.end(), "log") != host.calls.end();
  }));
  host.push_event({0, event_bytes(BRELT_EVENT_ACTION, 1, {0, 0, 0, 0})});
  host.push_event({0, event_bytes(BRELT_EVENT_HTTP, 2)});
  host.push_event({0, event_bytes(BRELT_EVENT_SLEEP, 3)});
  host.push_event({0, event_bytes(BRELT_EVENT_DESTROY, 4)});
  ASSERT_TRUE(host.wait([&] { return host.replies.size() == 4; }));
  const auto replies = host.replies_snapshot();
  const std::string unavailable = "korvane actor worker unavailable";
  for (int i : {0, 1}) {
    EXPECT_FALSE(replies[i].ok);
    EXPECT_EQ(std::string(replies[i].bytes.begin(), replies[i].bytes.end()), unavailable);
  }
  for (int i : {2, 3}) {
    EXPECT_TRUE(replies[i].ok);
    EXPECT_TRUE(replies[i].bytes.empty());
  }
  token.cancel();
  block_on(runtime.executor(), [](rt::Task<void> t) -> boost::asio::awaitable<void> {
    (void)co_await t.join();
  }(std::move(task)));
  expect_balanced();
}

}  // namespace
}  // namespace korvane::plugin
