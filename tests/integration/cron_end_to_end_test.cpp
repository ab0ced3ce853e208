// Cron jobs through the real plug-in, the dev host and the dev sidecar: the
// "cronEvent" broadcasts of each run, the listing and cancelling, the overlap
// policies, session jobs on the dev agent, failed runs, the job limit, jobs
// that end with their VM, and a hanging run that holds nothing else up.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "actor_fixture.hpp"

namespace korvane::devhost {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEverySecond = "* * * * * *";

class CronActions : public ActorTest {
 protected:
  std::string factory_config() const override { return R"({"rootFilesystem": {"mode": "ephemeral"}})"; }

  static json exec(const std::string& command, json args = json::array()) {
    return {{"type", "exec"}, {"command", command}, {"args", std::move(args)}};
  }
  std::string schedule(HostInstance& actor, const json& action, const char* overlap = nullptr,
                       const char* when = kEverySecond) {
    json options{{"schedule", when}, {"action", action}};
    if (overlap) options["overlap"] = overlap;
    auto reply = ok(actor, "scheduleCron", json::array({options}));
    EXPECT_TRUE(reply.is_object() && reply.size() == 1 && reply["id"].is_string()) << reply.dump();
    return reply.value("id", "");
  }
  // The "event" maps of the cron broadcasts for `job`, in order.
  static std::vector<json> events(const Records& r, const std::string& job) {
    std::vector<json> out;
    for (const auto& b : r.broadcasts) {
      if (b.name != "cronEvent") continue;
      auto payload = event_of(b);
      if (payload["event"].value("jobId", "") == job) out.push_back(payload["event"]);
    }
    return out;
  }
  // Waits until `job` has `count` events, then gives them all.
  static std::vector<json> wait_events(HostInstance& actor, const std::string& job, std::size_t count,
                                       Millis timeout = 15s) {
    std::vector<json> out;
    actor.wait_for([&](const Records& r) { return (out = events(r, job)).size() >= count; }, timeout);
    EXPECT_GE(out.size(), count) << "job " << job;
    return out;
  }
  static std::vector<std::string> types(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
};

TEST_F(CronActions, AJobEverySecondFiresCompletesListsAndCancels) {
  auto& actor = start();
  // A one-shot in the past is refused and leaves no job.
  json past{{"schedule", "2001-01-01T00:00:00Z"}, {"action", exec("true")}};
  EXPECT_EQ(err(actor, "scheduleCron", json::array({past})), "schedule is in the past: 2001-01-01T00:00:00Z");
  EXPECT_EQ(ok(actor, "listCronJobs", json::array()), json::array());
  const auto id = schedule(actor, exec("echo", {"hi"}));
  EXPECT_EQ(id.size(), 36u) << id;  // a UUID text
  const auto seen = wait_events(actor, id, 2);
  ASSERT_GE(seen.size(), 2u);
  // Keys in byte order of their names: the payload is exactly these.
  const auto& fire = seen[0];
  const auto& done = seen[1];
  EXPECT_EQ(fire.size(), 3u) << fire.dump();
  EXPECT_EQ(fire["type"], "cron:fire");
  EXPECT_TRUE(fire["time"].is_number_integer()) << fire.dump();
  EXPECT_EQ(done.size(), 4u) << done.dump();
  EXPECT_EQ(done["type"], "cron:complete") << done.dump();
  EXPECT_TRUE(done["durationMs"].is_number_float()) << done.dump();
  EXPECT_GE(done["time"].get<std::int64_t>(), fire["time"].get<std::int64_t>());

  const auto jobs = ok(actor, "listCronJobs", json::array());
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  const auto& job = jobs[0];
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["schedule"], kEverySecond);
  EXPECT_EQ(job["overlap"], "allow");
  ASSERT_TRUE(job["lastRun"].is_number_float() && job["nextRun"].is_number_float()) << job.dump();
  EXPECT_GE(job["lastRun"].get<double>(), fire["time"].get<double>());
  EXPECT_GT(job["nextRun"].get<double>(), job["lastRun"].get<double>());

  EXPECT_EQ(ok(actor, "cancelCronJob", {id}), nullptr);
  EXPECT_EQ(ok(actor, "cancelCronJob", {"no-such-job"}), nullptr);
  EXPECT_EQ(ok(actor, "listCronJobs", json::array()), json::array());
  // Two firings of a later job: none of the cancelled one after its last run.
  const auto before = events(actor.records(), id).size();
  const auto later = schedule(actor, exec("true"));
  wait_events(actor, later, 4);
  auto after = events(actor.records(), id);
  const bool run_in_progress = before % 2 == 1;  // its run's end may still come
  EXPECT_EQ(after.size(), before + (run_in_progress ? 1 : 0)) << after.back().dump();
}

// The timer driver arms a job's next firing only once its run has ended, so a
// slow job's runs never overlap, whatever its policy; the manager's own
// handling of firings during a run is covered on a manual clock.
TEST_F(CronActions, ASlowJobsRunsNeverOverlap) {
  auto& actor = start();
  // Each run outlasts two ticks of its schedule.
  std::vector<std::string> jobs;
  for (const char* overlap : {"skip", "queue", "allow"}) jobs.push_back(schedule(actor, exec("sleep", {"2.5"}), overlap));
  for (const auto& id : jobs) {
    const auto e = wait_events(actor, id, 4, 20s);
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(types({e.begin(), e.begin() + 4}),
              (std::vector<std::string>{"cron:fire", "cron:complete", "cron:fire", "cron:complete"}));
    // The next run waited for a tick after the end: no firing was kept.
    const auto ended = e[1]["time"].get<std::int64_t>();
    const auto next = e[2]["time"].get<std::int64_t>();
    // Ticks are whole seconds: a run kept from a firing would start at once.
    EXPECT_GT(next / 1000, ended / 1000) << "the next run started before its tick";
  }
  const auto listed = ok(actor, "listCronJobs", json::array());
  ASSERT_EQ(listed.size(), 3u);
  std::set<std::string> overlaps;
  for (const auto& job : listed) overlaps.insert(job["overlap"]);
  EXPECT_EQ(overlaps, (std::set<std::string>{"allow", "queue", "skip"}));
}

TEST_F(CronActions, FailedRunsGiveCronError) {
  auto& actor = start();
  const auto failing = schedule(actor, exec("sh", {"-c", "exit 1"}));
  const auto missing = schedule(actor, exec("/no/such/program"));
  auto f = wait_events(actor, failing, 2);
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[1]["type"], "cron:error");
  EXPECT_EQ(f[1]["error"], "sidecar error: exec exited with code 1");
  EXPECT_EQ(f[1].size(), 4u) << f[1].dump();  // error, jobId, time, type
  auto m = wait_events(actor, missing, 2);
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[1]["type"], "cron:error") << m[1].dump();
  // The job stays scheduled after a failed run.
  EXPECT_EQ(ok(actor, "listCronJobs", json::array()).size(), 2u);
}

TEST_F(CronActions, SessionJobsPromptTheDevAgent) {
  ASSERT_TRUE(std::filesystem::exists(KORVANE_SOURCE_DIR "/dev/agent/node_modules/@agentclientprotocol/sdk"))
      << "the dev agent's packages are not installed (scripts/setup)";
  auto& actor = start();
  const auto echo =
      schedule(actor, {{"type", "session"}, {"agent_type", "echo"}, {"prompt", "hello from cron"}}, "skip");
  const auto refused =
      schedule(actor, {{"type", "session"}, {"agent_type", "error"}, {"prompt", "fail please"}}, "skip");
  auto e = wait_events(actor, echo, 2, 30s);
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[1]["type"], "cron:complete") << e[1].dump();
  // A JSON-RPC error answer to the prompt is a failed run that names it.
  auto r = wait_events(actor, refused, 2, 30s);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[1]["type"], "cron:error") << r[1].dump();
  EXPECT_EQ(r[1].value("error", ""), "sidecar error: session/prompt failed [-32603]: dev agent failed the prompt");
}

TEST_F(CronActions, JobsEndWithTheirVm) {
  auto& actor = start();
  const auto id = schedule(actor, exec("true"));
  wait_events(actor, id, 1);
  actor.push_event(BRELT_EVENT_SLEEP, 1);
  auto slept = actor.wait_reply(1, 20s);
  ASSERT_TRUE(slept && slept->ok);
  const auto count = events(actor.records(), id).size();
  EXPECT_EQ(ok(actor, "listCronJobs", json::array()), json::array());
  // A new job on the new VM is broadcast by a new pump; the old one is gone.
  const auto fresh = schedule(actor, exec("true"));
  wait_events(actor, fresh, 2);
  EXPECT_EQ(events(actor.records(), id).size(), count);
}

TEST_F(CronActions, TheJobLimitIsRefusedOverTheActions) {
  auto& actor = start();
  json far{{"schedule", "0 0 1 1 *"}, {"action", exec("true")}};
  for (int i = 0; i < 1024; ++i) {
    far["id"] = "job-" + std::to_string(i);
    ok(actor, "scheduleCron", json::array({far}));
  }
  far["id"] = "one-too-many";
  EXPECT_EQ(err(actor, "scheduleCron", json::array({far})),
            "sidecar error: cron job limit exceeded: at most 1024 jobs can be scheduled per VM");
  // Replacing a job keeps the count.
  far["id"] = "job-7";
  far["schedule"] = "0 0 2 1 *";
  ok(actor, "scheduleCron", json::array({far}));
  const auto jobs = ok(actor, "listCronJobs", json::array());
  EXPECT_EQ(jobs.size(), 1024u);
}

TEST_F(CronActions, AHangingRunBlocksNothing) {
  auto& actor = start();
  const auto hung = schedule(actor, exec("sleep", {"1000"}), "skip");
  wait_events(actor, hung, 1);
  // Other jobs keep running, and the worker keeps answering.
  const auto other = schedule(actor, exec("echo", {"still here"}));
  const auto e = wait_events(actor, other, 4);
  EXPECT_EQ(types(e).back().substr(0, 5), "cron:");
  EXPECT_EQ(ok(actor, "exec", {"echo ok"})["stdout"], "ok\n");
  EXPECT_EQ(events(actor.records(), hung).size(), 1u);
  // The VM's shutdown does not wait for the run either.
  actor.push_event(BRELT_EVENT_DESTROY, 2);
  auto destroyed = actor.wait_reply(2, 20s);
  ASSERT_TRUE(destroyed);
  EXPECT_TRUE(destroyed->ok) << destroyed->text();
}

}  // namespace
}  // namespace korvane::devhost
