// The cron manager over the timer driver and a clock the tests move by hand:
// overlap policies, the job limit, replacement, the events, dispose and the
// callback action. Runs are callbacks that the tests hold open with gates.
#include "client/cron/cron_jobs.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "cron/timer_schedule_driver.hpp"
#include "runtime/cancellation.hpp"
#include "support/block_on.hpp"
#include "support/manual_schedule_clock.hpp"

namespace korvane::client {
namespace {

using namespace std::chrono_literals;
using korvane::testing::eventually;
using korvane::testing::ManualScheduleClock;

// Midnight UTC on 1 January 2030 plus half a second. The start lies between two whole seconds, so
// the first tick() moves the clock by 500 ms and later ones by a full second.
const cron::Instant kStart = cron::Instant(std::chrono::seconds(1893456000)) + 500ms;

class CronManagerTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};
  std::shared_ptr<ManualScheduleClock> clock = std::make_shared<ManualScheduleClock>(kStart);
  std::shared_ptr<cron::TimerScheduleDriver> driver = cron::TimerScheduleDriver::create(runtime.executor(), clock);
  std::shared_ptr<CronManager> manager = std::make_shared<CronManager>(runtime.executor(), driver, clock);
  // Subscribed while the fixture is built, before a test can schedule a job, so the first event a
  // test reads is that of its own first run.
  rt::BroadcastReceiver<CronEvent> events = manager->subscribe();

  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;

  // A callback action: counts its start, then waits for `gate` (if any).
  CronAction held(std::optional<rt::CancellationToken> gate = std::nullopt) {
    // The coroutine reaches `this` and `gate` through the closure object, not through copies in
    // its own frame, so the closure must outlive each run. The shared function made below gives it
    // that home.
    auto fn = [this, gate]() -> boost::asio::awaitable<void> {
      {
        // The inner block drops the lock before the co_await. A run held at its gate with the
        // mutex locked would block wait_started(), and could resume on another thread than the one
        // that locked it.
        std::lock_guard lock(mutex);
        ++started;
        cv.notify_all();
      }
      if (gate) co_await gate->cancelled();
    };
    return CronCallbackAction{std::make_shared<const std::function<boost::asio::awaitable<void>()>>(fn)};
  }
  // Returns false after 10 seconds instead of hanging the test. The comparison is "at least n", so
  // a run that starts early does not make the wait miss its count.
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  // Blocks the test thread until an event arrives. A receive error is recorded as a test failure
  // and yields a default CronEvent, so the caller's check of the event type still has a value to
  // look at.
  CronEvent next_event() {
    auto r = korvane::testing::block_on(runtime.executor(), [](rt::BroadcastReceiver<CronEvent>& rx)
                                                                -> boost::asio::awaitable<std::expected<CronEvent, rt::BroadcastError>> {
      co_return co_await rx.recv();
    }(events));
    EXPECT_TRUE(r.has_value());
    return r ? *r : CronEvent{};
  }
  // Passes the id on even when it is empty, so "" is a given id here and not a request for a
  // generated one. A refusal is recorded as a failure and comes back as "".
  std::string schedule(std::string id, std::string text, CronAction action,
                       std::optional<CronOverlap> overlap = std::nullopt) {
    auto r = manager->schedule({std::move(text), std::move(id), std::move(action), overlap}, nullptr);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r.value_or("");
  }
  // Searches a fresh listing on every call, so a result is a snapshot: polling code has to call
  // this again to see a change.
  std::optional<CronJobInfo> info(const std::string& id) {
    for (auto& job : manager->list())
      if (job.id == id) return job;
    return std::nullopt;
  }
  // To the next whole second, where "* * * * * *" matches.
  void tick() { clock->advance_to(std::chrono::floor<std::chrono::seconds>(clock->now()) + 1s); }

  // This body runs before any member is destroyed. Callbacks from held() use the mutex, the
  // condition variable and the counter, which are destroyed ahead of the runtime because they are
  // declared after it, so the runs have to be stopped here.
  ~CronManagerTest() override {
    manager->dispose();
    runtime.shutdown();
  }
};

TEST_F(CronManagerTest, ARunFiresThenCompletesAndIsListed) {
  EXPECT_EQ(schedule("job", "* * * * * *", held()), "job");
  auto listed = info("job");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->overlap, CronOverlap::allow);
  EXPECT_FALSE(listed->last_run);
  EXPECT_EQ(listed->next_run, std::chrono::floor<std::chrono::seconds>(kStart) + 1s);
  // The timer goes to sleep on a runtime thread. Moving the clock before it sleeps would race with
  // its start, so the test first waits until it is there.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  tick();
  auto fire = next_event();
  ASSERT_TRUE(std::holds_alternative<CronFire>(fire));
  EXPECT_EQ(std::get<CronFire>(fire).job_id, "job");
  auto done = next_event();
  ASSERT_TRUE(std::holds_alternative<CronComplete>(done));
  // The run is timed with the manual clock, which stands still between start and end, so the
  // duration is exactly zero.
  EXPECT_EQ(std::get<CronComplete>(done).duration_ms, 0.0);
  EXPECT_TRUE(eventually([&] { return info("job")->run_count == 1 && !info("job")->running; }));
  EXPECT_TRUE(info("job")->last_run);
}

// The clock does not move in this test, so no timer fires; each firing is a direct call of
// execute_job().
TEST_F(CronManagerTest, SkipDropsFiringsWhileQueueRunsOnceMore) {
  // One held run per job; the queued job gets exactly one extra run however
  // many firings meet its running run.
  for (auto overlap : {CronOverlap::skip, CronOverlap::queue}) {
    rt::CancellationToken gate;
    // Reset for each policy; otherwise the count left by the first case would satisfy
    // wait_started(1) before the second case's run has started.
    started = 0;
    const std::string id = std::string(serialize(overlap));
    schedule(id, "* * * * * *", held(gate), overlap);
    auto execute = [&] { korvane::testing::block_on(runtime.executor(), manager->execute_job(nullptr, id)); };
    // The first call stays inside its run until the gate opens, so it needs a thread of its own.
    std::thread first(execute);
    ASSERT_TRUE(wait_started(1));
    // These calls must return while the first run is still held: the gate is opened further down
    // on this same thread, so a call that waited for the run would hang the test.
    for (int i = 0; i < 3; ++i) execute();  // firings during the run
    // The count is already 1 with the run still open, so a run is counted when it starts and not
    // when it ends.
    EXPECT_EQ(info(id)->run_count, 1u);
    gate.cancel();
    first.join();
    // With queue, the three firings collapse into one extra run, 1 + 1 = 2; with skip they are
    // dropped and the count stays 1.
    const int runs = overlap == CronOverlap::queue ? 2 : 1;
    EXPECT_TRUE(eventually([&] { return info(id)->run_count == static_cast<std::uint64_t>(runs) && !info(id)->running; }))
        << id;
    EXPECT_EQ(started, runs);
    manager->cancel_job(id);
  }
}

TEST_F(CronManagerTest, TheLimitRefusesTheNextIdButNotAReplacement) {
  for (int i = 0; i < 1024; ++i) schedule("j" + std::to_string(i), "0 0 1 1 *", held());
  auto refused = manager->schedule({"0 0 1 1 *", "one more", held(), std::nullopt}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sidecar error: cron job limit exceeded: at most 1024 jobs can be scheduled per VM");
  // "j7" is already among the 1024 ids, so this replaces a job and adds none. The timer count
  // below shows that the old timer went with it: 1024, not 1025.
  EXPECT_EQ(schedule("j7", "0 0 2 1 *", held(), CronOverlap::skip), "j7");
  EXPECT_EQ(manager->list().size(), 1024u);
  EXPECT_EQ(info("j7")->schedule, "0 0 2 1 *");
  EXPECT_EQ(driver->timer_count(), 1024u);
}

TEST_F(CronManagerTest, SchedulesAreCheckedAndIdsKeptAsGiven) {
  auto bad = manager->schedule({"61 * * * *", std::nullopt, held(), std::nullopt}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid schedule: 61 * * * *");
  // A single instant is judged by the manual clock, which starts in 2030, so one in 2029 is
  // already past.
  auto past = manager->schedule({"2029-01-01T00:00:00Z", std::nullopt, held(), std::nullopt}, nullptr);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "schedule is in the past: 2029-01-01T00:00:00Z");
  EXPECT_TRUE(manager->list().empty());
  EXPECT_EQ(schedule("", "0 0 30 2 *", held()), "");  // never fires, still accepted
  // 30 February does not exist, so the job is listed without a next run.
  EXPECT_FALSE(info("")->next_run);
  auto generated = manager->schedule({"* * * * *", std::nullopt, held(), std::nullopt}, nullptr);
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->size(), 36u);
}

TEST_F(CronManagerTest, AFailedRunIsAnErrorEventAndTheJobStays) {
  auto failing = [](std::shared_ptr<KorvaneInner>, CronAction) -> boost::asio::awaitable<std::expected<void, ClientError>> {
    co_return std::unexpected(ClientError(ClientError::Sidecar{"exec exited with code 1"}));
  };
  // Replaces the fixture's manager by one whose runner fails whatever action it gets. The old
  // receiver belongs to the old manager, so the test has to subscribe again before it runs the
  // job.
  manager = std::make_shared<CronManager>(runtime.executor(), driver, clock, failing);
  events = manager->subscribe();
  schedule("f", "* * * * * *", held());
  korvane::testing::block_on(runtime.executor(), manager->execute_job(nullptr, "f"));
  EXPECT_TRUE(std::holds_alternative<CronFire>(next_event()));
  auto error = next_event();
  ASSERT_TRUE(std::holds_alternative<CronError>(error));
  EXPECT_EQ(std::get<CronError>(error).error, "sidecar error: exec exited with code 1");
  EXPECT_TRUE(info("f"));
}

TEST_F(CronManagerTest, DisposeStopsEveryTimerAndAdmitsNoRun) {
  rt::CancellationToken gate;
  schedule("hung", "* * * * * *", held(gate));
  schedule("other", "* * * * * *", held());
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  tick();
  ASSERT_TRUE(wait_started(2));  // "hung" never ends until the gate opens
  manager->dispose();
  EXPECT_TRUE(manager->list().empty());
  EXPECT_EQ(driver->timer_count(), 0u);  // the run in progress goes on without a timer
  // The job was dropped by dispose(), so this call returns without starting a run; the tick after
  // it finds no timer to fire.
  korvane::testing::block_on(runtime.executor(), manager->execute_job(nullptr, "other"));
  tick();
  EXPECT_FALSE(manager->schedule({"* * * * * *", "late", held(), std::nullopt}, nullptr));
  gate.cancel();
  korvane::testing::block_on(runtime.executor(), manager->execute_job(nullptr, "hung"));
  std::lock_guard lock(mutex);
  // One start for each job from the single tick before dispose(); the later calls and the later
  // tick added none.
  EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace korvane::client
