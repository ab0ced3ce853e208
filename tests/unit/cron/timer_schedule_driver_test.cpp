#include "cron/timer_schedule_driver.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/manual_schedule_clock.hpp"

namespace korvane::cron {
namespace {

using namespace std::chrono_literals;
using korvane::testing::ManualScheduleClock;

// The driver's clock starts half a second into a second of 2030.
const Instant kStart = Instant(std::chrono::seconds(1893456000)) + 500ms;

// The one-shot schedule text `d` after `clock`'s now, in UTC to the millisecond.
std::string one_shot(const ScheduleClock& clock, std::chrono::nanoseconds d) {
  const auto t = std::chrono::floor<std::chrono::milliseconds>(clock.now() + d);
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (t.time_since_epoch() % 1s) / 1ms);
}

// Runs of the jobs it makes callbacks for: "<job> start" / "<job> end", in
// order, with the clock's times of the starts and ends. A job's run can be
// held open until the test releases its gate, or last a while on the clock.
class Runs {
 public:
  explicit Runs(ManualScheduleClock& clock) : clock_(clock) {}

  ScheduleCallback callback(std::string job, std::optional<rt::CancellationToken> gate = std::nullopt,
                            std::chrono::nanoseconds lasts = {}) {
    return [this, job, gate, lasts]() -> boost::asio::awaitable<void> {
      record(job + " start");
      if (gate) co_await gate->cancelled();
      clock_.advance(lasts);
      record(job + " end");
    };
  }

  // Waits (at most 10 s) until `event` has happened `times` times.
  bool wait_for(const std::string& event, int times = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return count_locked(event) >= times; });
  }
  int count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return count_locked(event);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  Instant time_of(const std::string& event, int nth = 0) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == event && nth-- == 0) return times_[i];
    return {};
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    times_.push_back(clock_.now());
    cv_.notify_all();
  }
  int count_locked(const std::string& event) const {
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

  ManualScheduleClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Instant> times_;
};

// Bounded wait for a state the driver reaches right after a run ends.
using korvane::testing::eventually;

class TimerDriverTest : public ::testing::Test {
 protected:
  // One worker thread: timers that expire in order also run in order.
  rt::Runtime runtime{1};
  std::shared_ptr<ManualScheduleClock> clock = std::make_shared<ManualScheduleClock>(kStart);
  TimerScheduleDriver driver{runtime.executor(), clock};
  Runs runs{*clock};

  std::string in(std::chrono::nanoseconds d) const { return one_shot(*clock, d); }
  // To the next whole second, where "* * * * * *" matches next.
  void to_next_second() { clock->advance_to(std::chrono::floor<std::chrono::seconds>(clock->now()) + 1s); }

  ~TimerDriverTest() override {
    driver.dispose();
    runtime.shutdown();
  }
};

TEST_F(TimerDriverTest, OneShotFiresOnceAndLeavesTheMap) {
  EXPECT_EQ(driver.schedule({"once", in(30ms), runs.callback("once")}), "once");
  EXPECT_TRUE(driver.has_timer("once"));
  clock->advance(29ms);
  EXPECT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(runs.count("once start"), 0);
  clock->advance(1ms);
  ASSERT_TRUE(runs.wait_for("once end"));
  EXPECT_TRUE(eventually([&] { return driver.timer_count() == 0; }));
  EXPECT_EQ(runs.count("once start"), 1);
}

TEST_F(TimerDriverTest, SchedulesWithoutANextRunLeaveNoTimer) {
  for (const std::string text : {"0 0 30 2 *", "not a schedule", "* * * *", "2000-01-01T00:00:00Z"}) {
    driver.schedule({"job", text, runs.callback("job")});
    EXPECT_FALSE(driver.has_timer("job")) << text;
  }
  // A one-shot time that is no longer after now when it is armed.
  driver.schedule({"past", in(-1ms), runs.callback("past")});
  EXPECT_EQ(driver.timer_count(), 0u);
  driver.schedule({"sentinel", in(50ms), runs.callback("sentinel")});
  clock->advance(50ms);
  ASSERT_TRUE(runs.wait_for("sentinel end"));
  EXPECT_EQ(runs.events(), (std::vector<std::string>{"sentinel start", "sentinel end"}));
}

TEST_F(TimerDriverTest, SchedulingAnIdAgainStopsTheOlderTimer) {
  driver.schedule({"job", in(150ms), runs.callback("old")});
  driver.schedule({"job", in(30ms), runs.callback("new")});
  EXPECT_EQ(driver.timer_count(), 1u);
  driver.schedule({"sentinel", in(300ms), runs.callback("sentinel")});
  clock->advance(30ms);
  ASSERT_TRUE(runs.wait_for("new end"));
  clock->advance(270ms);
  ASSERT_TRUE(runs.wait_for("sentinel end"));
  ASSERT_TRUE(runs.wait_for("new end"));
  EXPECT_EQ(runs.count("new end"), 1);
  EXPECT_EQ(runs.count("old start"), 0);
}

TEST_F(TimerDriverTest, CancelStopsAWaitingTimerAndIgnoresUnknownIds) {
  driver.cancel("nothing");
  driver.schedule({"job", in(50ms), runs.callback("job")});
  driver.cancel("job");
  EXPECT_FALSE(driver.has_timer("job"));
  driver.schedule({"sentinel", in(200ms), runs.callback("sentinel")});
  clock->advance(200ms);
  ASSERT_TRUE(runs.wait_for("sentinel end"));
  EXPECT_EQ(runs.count("job start"), 0);
}

TEST_F(TimerDriverTest, CancelDuringARunLetsItFinishAndArmsNothing) {
  rt::CancellationToken gate;
  driver.schedule({"cron", "* * * * * *", runs.callback("cron", gate)});
  to_next_second();
  ASSERT_TRUE(runs.wait_for("cron start"));
  driver.cancel("cron");
  EXPECT_FALSE(driver.has_timer("cron"));
  gate.cancel();
  ASSERT_TRUE(runs.wait_for("cron end"));
  // A second had passed the next match; the sentinel fires after it.
  driver.schedule({"sentinel", in(1500ms), runs.callback("sentinel")});
  clock->advance(1500ms);
  ASSERT_TRUE(runs.wait_for("sentinel end"));
  EXPECT_EQ(runs.count("cron start"), 1);
}

TEST_F(TimerDriverTest, DisposeEmptiesTheMapAndLetsARunFinish) {
  rt::CancellationToken gate;
  driver.schedule({"running", in(20ms), runs.callback("running", gate)});
  driver.schedule({"waiting", in(300ms), runs.callback("waiting")});
  driver.schedule({"cron", "* * * * * *", runs.callback("cron")});
  clock->advance(20ms);
  ASSERT_TRUE(runs.wait_for("running start"));
  driver.dispose();
  EXPECT_EQ(driver.timer_count(), 0u);
  gate.cancel();
  ASSERT_TRUE(runs.wait_for("running end"));
  // Another driver's timer, later than every disposed one.
  TimerScheduleDriver other(runtime.executor(), clock);
  other.schedule({"sentinel", in(1200ms), runs.callback("sentinel")});
  clock->advance(1200ms);
  ASSERT_TRUE(runs.wait_for("sentinel end"));
  EXPECT_EQ(runs.count("waiting start"), 0);
  EXPECT_LE(runs.count("cron start"), 1);  // it may have fired before dispose
  EXPECT_EQ(runs.count("cron start"), runs.count("cron end"));
}

// A cron job's runs never overlap: the next one is the first match after the
// run has ended, and the matches passed meanwhile are skipped.
TEST_F(TimerDriverTest, LongRunIsFollowedByTheFirstMatchAfterItsEnd) {
  driver.schedule({"cron", "* * * * * *", runs.callback("cron", std::nullopt, 1300ms)});
  to_next_second();
  ASSERT_TRUE(runs.wait_for("cron end"));
  // Armed again from the end of the run: the matches it covered are gone.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  to_next_second();
  ASSERT_TRUE(runs.wait_for("cron start", 2));
  driver.cancel("cron");
  const auto first_end = runs.time_of("cron end");
  const auto second_start = runs.time_of("cron start", 1);
  EXPECT_GE(second_start, first_end);
  EXPECT_LT(second_start - first_end, 1500ms);
}

// A timer that ends after its job was scheduled again leaves the new entry alone.
TEST_F(TimerDriverTest, EndingTimerNeverRemovesAReplacementsEntry) {
  for (const bool cron : {false, true}) {
    const std::string old_schedule = cron ? "* * * * * *" : in(20ms);
    const std::string old = "old " + old_schedule, sentinel = "sentinel " + old_schedule;
    rt::CancellationToken gate;
    driver.schedule({"job", old_schedule, runs.callback(old, gate)});
    if (cron)
      to_next_second();
    else
      clock->advance(20ms);
    ASSERT_TRUE(runs.wait_for(old + " start"));
    driver.schedule({"job", in(1h), runs.callback("new")});
    gate.cancel();
    ASSERT_TRUE(runs.wait_for(old + " end"));
    driver.schedule({sentinel, in(50ms), runs.callback(sentinel)});
    clock->advance(50ms);
    ASSERT_TRUE(runs.wait_for(sentinel + " end"));
    EXPECT_TRUE(eventually([&] { return !driver.has_timer(sentinel); }));
    EXPECT_TRUE(driver.has_timer("job")) << old_schedule;
    EXPECT_EQ(runs.count(old + " start"), 1);
    driver.dispose();
  }
}

}  // namespace
}  // namespace korvane::cron
