// The worker over a launcher that hands out an in-memory VM: lazy bring-up
// and its failure, preview requests without a VM, sleep and destroy, and how
// the worker ends (cancellation races the running job; nothing is left
// unanswered).
#include "actor-plugin/worker.hpp"

#include "action_fixture.hpp"
#include "actor-plugin/vm/bringup.hpp"
#include "support/eventually.hpp"

namespace korvane::plugin::testing {
namespace {

// Hands out the fixture's VM (shared, so the test can look inside it).
class FakeLauncher final : public vm::VmLauncher {
 public:
  // The VM is shared and not owned alone, so a test keeps access to it while the worker uses it
  // and after the worker lets it go.
  explicit FakeLauncher(std::shared_ptr<MemoryVm> vm) : vm_(std::move(vm)) {}
  // The attempt is counted and its configuration recorded before the failure check, so creates
  // includes failed bring-ups. Every successful call returns the same VM.
  vm::VmOp<vm::VmHandle> create(client::KorvaneConfig config, rt::CancellationToken) override {
    ++creates;
    configs.push_back(std::move(config));
    if (fail) co_return std::unexpected(util::Error(*fail));
    co_return vm_;
  }
  int creates = 0;
  // While this is set, create fails with its text; resetting it lets the next attempt succeed.
  std::optional<std::string> fail;
  std::vector<client::KorvaneConfig> configs;

 private:
  std::shared_ptr<MemoryVm> vm_;
};

// Builds the payload of an action event: the length of the name in four bytes, the name, then the
// arguments as CBOR. For "stat" the length bytes are 4, 0, 0, 0.
Bytes action(std::string_view name, const CborValue& args) {
  const auto a = cbor(args);
  Bytes out;
  out.reserve(4 + name.size() + a.size());
  const auto n = static_cast<std::uint32_t>(name.size());
  // Shifting by 0, 8, 16 and 24 bits writes the lowest byte first, whatever the byte order of the
  // machine.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (char c : name) out.push_back(static_cast<std::uint8_t>(c));
  for (auto b : a) out.push_back(b);
  return out;
}

// Runs the real worker as a task on the test's runtime and talks to it through its job queue. The
// members vm_ and act hide those of ActionTest, so actions here pass through the worker instead of
// being dispatched directly.
class WorkerTest : public ActionTest {
 protected:
  // The worker starts in the constructor's body, when the VM, the launcher and the token have
  // already been initialised. The sending end stays in jobs_, where a test can close the queue by
  // dropping it.
  WorkerTest() {
    auto [tx, rx] = rt::unbounded<ActorJob>();
    jobs_ = std::move(tx);
    WorkerArgs args{*ctx_, std::move(rx), token_, "", "korvane-plugin-test",
                    std::make_shared<const client::KorvaneConfigJson>(), nullptr};
    worker_ = rt::spawn(runtime_.executor(), actor_worker(std::move(args), launcher_));
  }
  ~WorkerTest() override {
    // The worker uses the context and members of this fixture, so it must be cancelled and have
    // ended before they are destroyed. A worker that does not stop fails the test here.
    token_.cancel();
    EXPECT_TRUE(ended());
  }
  // Waits (bounded) for the worker to end.
  bool ended() {
    // An exception from run, such as one for a wait that took too long, becomes false, so callers
    // can assert on the result; the destructor relies on this too.
    try {
      (void)run(worker_.join());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  devhost::Reply send(ActorJob job) {
    // The id is read first because the next statement moves the job away.
    const auto id = request_id_of(job);
    EXPECT_TRUE(jobs_->send(std::move(job)));
    auto r = instance_->wait_reply(id);
    EXPECT_TRUE(r) << "no reply to " << id;
    return r ? *r : devhost::Reply{};
  }
  devhost::Reply act(std::uint64_t id, std::string_view name, const CborValue& args) {
    return send(job::Action{id, action(name, args)});
  }
  // Gives each broadcast as its name, a space and the payload as JSON, in the order they were
  // made.
  std::vector<std::string> broadcasts() {
    std::vector<std::string> out;
    for (const auto& b : instance_->records().broadcasts) out.push_back(b.name + " " + as_json(b.payload));
    return out;
  }

  std::shared_ptr<MemoryVm> vm_ = std::make_shared<MemoryVm>();
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>(vm_);
  rt::CancellationToken token_;
  std::optional<rt::UnboundedSender<ActorJob>> jobs_;
  rt::Task<void> worker_;
};

TEST_F(WorkerTest, FirstActionBootsTheVmThenDispatches) {
  EXPECT_TRUE(act(1, "writeFile", CborArray{"/f", "hi"}).ok);
  // 0x81 0xA0 is an array holding one empty map: event arguments travel as a list.
  EXPECT_EQ(instance_->records().broadcasts.at(0).payload, (Bytes{0x81, 0xA0}));
  EXPECT_EQ(as_json(act(2, "readFile", CborArray{"/f"}).bytes), R"(["$Uint8Array","aGk="])");
  // The second action reuses the VM that the first one booted, which is also why the file written
  // by action 1 can be read by action 2.
  EXPECT_EQ(launcher_->creates, 1);
  // The bring-up's configuration: the actor's root, its pool, its program.
  const auto& config = launcher_->configs.at(0);
  EXPECT_EQ(config.root_filesystem, vm::actor_root_filesystem());
  EXPECT_EQ(config.root_filesystem.native_plugin->config->dump(), R"({"mountId":"korvane-actor-root"})");
  EXPECT_EQ(config.sidecar_program, std::optional<std::string>(""));
  ASSERT_TRUE(config.js_bridge);
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"vmBooted [{}]"}));
}

TEST_F(WorkerTest, BringUpFailureIsReportedAndRetried) {
  // The worker keeps no VM after a failed bring-up and does not end, so the action sent after the
  // reset tries again. That gives two creates but a single vmBooted broadcast.
  launcher_->fail = "sidecar error: no sidecar";
  auto r = act(1, "stat", CborArray{"/"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text(), "korvane vm bring-up failed: sidecar error: no sidecar");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].level, 3u);
  EXPECT_EQ(logs()[0].text, r.text());
  launcher_->fail.reset();
  EXPECT_TRUE(act(2, "stat", CborArray{"/"}).ok);
  EXPECT_EQ(launcher_->creates, 2);
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"vmBooted [{}]"}));
}

TEST_F(WorkerTest, PreviewBeforeAnyActionIsNotFoundWithoutAVm) {
  auto request = cbor(CborMap{{"method", "GET"}, {"uri", "/preview/t/"}, {"headers", CborMap{}}, {"body", CborBytes{}}});
  // A preview request must not boot the VM. The reply counts as ok because the 404 is an HTTP
  // response carried inside it, not a failed job.
  auto r = send(job::Http{1, request});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, http_not_found());
  EXPECT_EQ(launcher_->creates, 0);
}

TEST_F(WorkerTest, SleepAndDestroyShutTheVmDown) {
  EXPECT_TRUE(send(job::Sleep{1}).ok);  // no VM: nothing broadcast
  EXPECT_TRUE(broadcasts().empty());
  // A malformed action still brings the VM up first.
  EXPECT_EQ(send(job::Action{2, Bytes{1, 0, 0}}).text(), "malformed action event payload");
  EXPECT_TRUE(send(job::Destroy{3}).ok);
  // A failing shutdown is logged, yet the Sleep job is still answered with ok and vmShutdown is
  // still broadcast.
  vm_->fail_shutdown = "sidecar error: gone";
  // Destroy released the VM but left the worker running, so this action boots again and brings the
  // number of creates to 2.
  act(4, "mkdir", CborArray{"/d"});
  EXPECT_TRUE(send(job::Sleep{5}).ok);
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"vmBooted [{}]", R"(vmShutdown [{"reason":"destroy"}])",
                                                    "vmBooted [{}]", R"(vmShutdown [{"reason":"sleep"}])"}));
  // 0xA1 opens a map with one entry, 0x66 a text of six bytes ("reason") and 0x67 one of seven
  // ("destroy"), inside the one-element list 0x81.
  EXPECT_EQ(instance_->records().broadcasts[1].payload,
            (Bytes{0x81, 0xA1, 0x66, 'r', 'e', 'a', 's', 'o', 'n', 0x67, 'd', 'e', 's', 't', 'r', 'o', 'y'}));
  EXPECT_EQ(logs().back().text, "korvane vm shutdown error (sleep): sidecar error: gone");
  EXPECT_EQ(launcher_->creates, 2);
}

TEST_F(WorkerTest, CancellationEndsAJobThatWaitsForeverAndAnswersTheRest) {
  // Makes the exists call wait forever, so that cancellation is the one thing that can end the
  // job.
  vm_->hang_exists = true;
  ASSERT_TRUE(jobs_->send(job::Action{1, action("exists", CborArray{"/"})}));
  // Cancelling before the job has entered the call would test a job that had not started, so the
  // test waits for the flag. The two jobs sent next then stay queued behind it.
  ASSERT_TRUE(korvane::testing::eventually([&] { return vm_->entered_hang.load(); }));
  ASSERT_TRUE(jobs_->send(job::Action{2, action("stat", CborArray{"/"})}));
  ASSERT_TRUE(jobs_->send(job::Sleep{3}));
  token_.cancel();
  ASSERT_TRUE(ended());
  // The interrupted action and the one still queued both get the same error, while the queued
  // Sleep is answered with ok.
  for (std::uint64_t id : {1, 2}) {
    auto r = instance_->wait_reply(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "korvane actor worker unavailable");
  }
  EXPECT_TRUE(instance_->wait_reply(3)->ok);
  // The reason is "error" although a Sleep was waiting: the cancellation ended the VM, not the
  // queued job.
  EXPECT_EQ(broadcasts().back(), R"(vmShutdown [{"reason":"error"}])");
}

TEST_F(WorkerTest, ClosedQueueEndsTheWorkerWithShutdown) {
  // Brings a VM up first, since without one there would be nothing to shut down and no broadcast.
  act(1, "mkdir", CborArray{"/d"});
  // Dropping the sender closes the queue, which ends the worker without the token being cancelled.
  jobs_.reset();
  ASSERT_TRUE(ended());
  EXPECT_EQ(broadcasts().back(), R"(vmShutdown [{"reason":"error"}])");
  EXPECT_EQ(vm_->calls.back(), "shutdown");
}

}  // namespace
}  // namespace korvane::plugin::testing
