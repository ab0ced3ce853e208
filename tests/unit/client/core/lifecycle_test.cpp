// Creation and shutdown against the dev sidecar: the pool shared by two VMs,
// the sidecar's end with the last VM, a dead sidecar replaced, every
// creation failure, the undo of a failed creation and the bounds of the
// waits on a sidecar or task that never answers.
#include "fixture.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>

#include "client/core/registries.hpp"
#include "client/core/scopes.hpp"
#include "runtime/time.hpp"
#include "support/block_on.hpp"

namespace korvane::client::testing {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

pid_t sidecar_pid(const Korvane& vm) { return vm.inner()->transport->child_pid(); }

class Lifecycle : public ClientTest {};

TEST_F(Lifecycle, TwoVmsShareOnePooledSidecarUntilTheLastShutsDown) {
  LoopbackHttpServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello");
  });
  auto c = config();
  c.loopback_exempt_ports = {server.port()};  // the test's server is this machine's
  // Kept from the first configuration, to check later that the shared handle did not take over the
  // program of the second VM.
  const std::string program = *c.sidecar_program;
  Korvane a = create(c);
  Korvane b = create(config());  // same pool, another program: the live handle keeps its own
  // Handle and connection are shared, while VM and session ids are separate. One authentication is
  // therefore logged for two VMs.
  EXPECT_EQ(a.inner()->sidecar, b.inner()->sidecar);
  EXPECT_EQ(a.connection_id(), b.connection_id());
  EXPECT_NE(a.vm_id(), b.vm_id());
  EXPECT_NE(a.session_id(), b.session_id());
  EXPECT_EQ(logged("AuthenticateRequest"), 1);
  EXPECT_EQ(a.inner()->sidecar->vm_count(), 2u);
  EXPECT_EQ(a.inner()->sidecar->program(), program);

  // Files stay in their own VM.
  ASSERT_TRUE(run(runtime_, a.write_file("/note.txt", std::string("from a"))).has_value());
  ASSERT_TRUE(run(runtime_, b.write_file("/note.txt", std::string("from b"))).has_value());
  EXPECT_EQ(text(run(runtime_, a.read_file("/note.txt")).value()), "from a");
  EXPECT_EQ(text(run(runtime_, b.read_file("/note.txt")).value()), "from b");

  auto fetched = run(runtime_, a.fetch(server.port(), HttpRequest{}));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(text(fetched->body), "hello");

  // Pid and handle are taken while the VM runs. The extra reference keeps the handle alive past
  // both shutdowns, so its count and disposed state can still be read.
  const pid_t pid = sidecar_pid(a);
  auto handle = a.inner()->sidecar;
  shutdown(a);
  EXPECT_EQ(handle->vm_count(), 1u);
  // With a wait of 0ms the process must still be there right after the first shutdown; the later
  // call without a bound gives it time to end.
  EXPECT_FALSE(process_gone(pid, 0ms));
  EXPECT_TRUE(run(runtime_, b.read_file("/note.txt")).has_value());
  shutdown(b);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(handle->is_disposed());
  EXPECT_EQ(logged("DisposeVmRequest"), 2);

  // The pool starts over with a fresh handle and process.
  Korvane c2 = create(config());
  // The old handle is still held here, so the new one cannot sit at the same address and the
  // comparison is meaningful.
  EXPECT_NE(c2.inner()->sidecar, handle);
  EXPECT_NE(sidecar_pid(c2), pid);
  shutdown(c2);
}

TEST_F(Lifecycle, ShutdownActsOnceAndLeavesTheRegistries) {
  struct Bridge : JsBridgeCallback {
    boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> call(SidecarJsBridgeCall) override {
      co_return std::nullopt;
    }
  };
  auto c = config();
  c.js_bridge = std::make_shared<Bridge>();
  Korvane vm = create(c);
  // The bridge is registered under the session and the record under the VM, so the two registries
  // need different keys.
  const std::string session_key = sidecar_session_key(vm.connection_id(), vm.session_id());
  const std::string vm_key = vm_registry_key(vm.connection_id(), vm.vm_id());
  EXPECT_TRUE(session_js_bridge_callbacks().contains(session_key));
  EXPECT_TRUE(vm_records().contains(vm_key));

  shutdown(vm);
  // The second call must succeed without sending another dispose request, which the count of 1
  // below confirms.
  shutdown(vm);
  EXPECT_EQ(logged("DisposeVmRequest"), 1);
  EXPECT_FALSE(session_js_bridge_callbacks().contains(session_key));
  EXPECT_FALSE(vm_records().contains(vm_key));
}

TEST_F(Lifecycle, ADeadPooledSidecarIsReplacedAtTheNextCreation) {
  Korvane a = create(config());
  const pid_t pid = sidecar_pid(a);
  // SIGKILL cannot be caught, so the sidecar ends without answering or closing anything in order.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A call after the kill fails once the reader has seen the end.
  auto read = run(runtime_, a.read_file("/x"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "guest filesystem call failed: sidecar error: sidecar transport disconnected");

  Korvane b = create(config());
  // A new process also means a new connection, so neither the pid nor the connection id may match
  // those of the dead VM.
  EXPECT_NE(sidecar_pid(b), pid);
  EXPECT_NE(b.connection_id(), a.connection_id());
  EXPECT_TRUE(run(runtime_, b.write_file("/ok", std::string("1"))).has_value());
  shutdown(a);  // the dead VM's dispose fails; its release leaves b's share
  EXPECT_TRUE(run(runtime_, b.read_file("/ok")).has_value());
  shutdown(b);
  // The pid is read after the shutdown, so the record must keep its transport, and the transport
  // its pid, beyond the end of the VM.
  EXPECT_TRUE(process_gone(sidecar_pid(b)));
}

TEST_F(Lifecycle, CreationFailuresNameTheirStep) {
  struct Case {
    Env env;
    std::string message;
  };
  // Each row makes the sidecar misbehave at one step. A rejection arrives as a kernel error with
  // the sidecar's code, a reply of the wrong type as a sidecar error naming the step, and an exit
  // in the middle of a request as a disconnected transport.
  const std::vector<Case> cases = {
      {{{"KORVANE_SIDECAR_AUTH_TOKEN", "other-token-5e0c"}}, "kernel error [unauthenticated]: invalid auth token"},
      {{{"KORVANE_DEV_SIDECAR_REJECT", "OpenSession"}}, "kernel error [rejected]: dev sidecar rejects OpenSession"},
      {{{"KORVANE_DEV_SIDECAR_REJECT", "CreateVmRequest"}}, "kernel error [rejected]: dev sidecar rejects CreateVmRequest"},
      {{{"KORVANE_DEV_SIDECAR_WRONG_REPLY", "AuthenticateRequest"}}, "sidecar error: unexpected authenticate response"},
      {{{"KORVANE_DEV_SIDECAR_WRONG_REPLY", "OpenSession"}}, "sidecar error: unexpected open_session response"},
      {{{"KORVANE_DEV_SIDECAR_WRONG_REPLY", "CreateVmRequest"}}, "sidecar error: unexpected create_vm response"},
      {{{"KORVANE_DEV_SIDECAR_WRONG_REPLY", "ConfigureVmRequest"}}, "sidecar error: unexpected configure_vm response"},
      {{{"KORVANE_DEV_SIDECAR_EXIT_ON", "OpenSession"}}, "sidecar error: sidecar transport disconnected"},
  };
  // Gives each case a name of its own, from case0 to case7.
  int n = 0;
  for (const auto& c : cases) {
    // The launcher sets the sidecar's side of the token; ours stays the default.
    auto vm = try_create(config(c.env, "case" + std::to_string(n++)));
    ASSERT_FALSE(vm.has_value()) << c.message;
    EXPECT_EQ(vm.error().message(), c.message);
  }
  // The dev sidecar logged every authentication it checked, and neither token.
  EXPECT_GE(logged("AuthenticateRequest"), 2);
  std::ifstream log(log_path());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string logged_text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged_text.find("mudrexa-polint"), std::string::npos);
  EXPECT_EQ(logged_text.find("other-token-5e0c"), std::string::npos);

  KorvaneConfig missing = config({}, "missing");
  missing.sidecar_program = (dir_ / "no-such-sidecar").string();
  auto vm = try_create(missing);
  ASSERT_FALSE(vm.has_value());
  // Only the start is compared, as the rest depends on the path in the test's directory.
  EXPECT_TRUE(vm.error().message().starts_with("sidecar error: failed to spawn sidecar '")) << vm.error().message();
}

TEST_F(Lifecycle, AFailureAfterTheVmExistsDisposesItAndUndoesItsEntries) {
  struct Bridge : JsBridgeCallback {
    boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> call(SidecarJsBridgeCall) override {
      co_return std::nullopt;
    }
  };
  auto c = config();
  c.js_bridge = std::make_shared<Bridge>();
  // A plain mount is refused by the client itself, after the VM was created and before it is
  // configured. The counts below show this: one create request, no configure request, and one
  // dispose request that undoes the creation.
  c.mounts.push_back(PlainMount{"/m", nullptr});
  auto vm = try_create(c);
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().message(), "sidecar error: plain mounts cannot be configured during client VM creation");
  EXPECT_EQ(logged("CreateVmRequest"), 1);
  EXPECT_EQ(logged("ConfigureVmRequest"), 0);
  EXPECT_EQ(logged("DisposeVmRequest"), 1);
  // The whole registry must be empty, so an entry left behind under any key is noticed.
  EXPECT_EQ(session_js_bridge_callbacks().size(), 0u);

  // Its share was the pool's last: the sidecar went with it, and the next
  // creation starts another.
  Korvane ok = create(config());
  // One authentication belongs to the failed creation and one to this new sidecar.
  EXPECT_EQ(logged("AuthenticateRequest"), 2);
  EXPECT_EQ(ok.inner()->sidecar->vm_count(), 1u);
  shutdown(ok);
}

TEST(Timeouts, DefaultsAreTheProducts) {
  const KorvaneTimeouts t;
  EXPECT_EQ(t.vm_ready, 10s);
  EXPECT_EQ(t.shutdown_tasks, 5s);
  EXPECT_EQ(t.dispose_vm, 5s);
  EXPECT_EQ(t.permission_reply, 120s);
}

// The bounds below are set far under their defaults; finishing before the
// default shows that the setting, not the default, bounded the wait.
const auto kDefaultBound = KorvaneTimeouts{}.dispose_vm;

TEST_F(Lifecycle, NoReadyEventTimesOut) {
  auto c = config({{"KORVANE_DEV_SIDECAR_NO_READY", "1"}});
  c.timeouts.vm_ready = 100ms;
  // The clock starts before the creation, so the time measured includes the whole wait and cannot
  // be shorter than the bound.
  const auto start = std::chrono::steady_clock::now();
  auto vm = try_create(c);
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().message(), "sidecar error: timed out waiting for the VM to become ready");
  EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeouts.vm_ready);
  // The VM already exists while its ready event is awaited, so a timeout has to dispose of it.
  EXPECT_EQ(logged("DisposeVmRequest"), 1);
}

TEST_F(Lifecycle, AnUnansweredDisposeHoldsAFailedCreationOnlyForItsBound) {
  // The sidecar neither reports the VM ready nor answers the dispose request, so a failed creation
  // runs into both waits.
  auto c = config({{"KORVANE_DEV_SIDECAR_NO_READY", "1"}, {"KORVANE_DEV_SIDECAR_UNANSWERED", "DisposeVmRequest"}});
  c.timeouts.vm_ready = 50ms;
  c.timeouts.dispose_vm = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto vm = try_create(c);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().message(), "sidecar error: timed out waiting for the VM to become ready");
  // The waits follow each other, so at least 50 ms + 100 ms = 150 ms must pass. The error stays
  // that of the first wait; the unanswered dispose does not replace it.
  EXPECT_GE(took, c.timeouts.vm_ready + c.timeouts.dispose_vm);
  EXPECT_LT(took, kDefaultBound);
  // The request is logged although it gets no answer, and it is sent only once.
  EXPECT_EQ(logged("DisposeVmRequest"), 1);
}

TEST_F(Lifecycle, AnUnansweredDisposeHoldsShutdownOnlyForItsBound) {
  auto c = config({{"KORVANE_DEV_SIDECAR_UNANSWERED", "DisposeVmRequest"}});
  c.timeouts.dispose_vm = 100ms;
  Korvane vm = create(c);
  // Pid and key are noted before the shutdown, so that the checks afterwards do not depend on what
  // it leaves in the record.
  const pid_t pid = sidecar_pid(vm);
  const std::string vm_key = vm_registry_key(vm.connection_id(), vm.vm_id());
  const auto start = std::chrono::steady_clock::now();
  // An unanswered dispose does not make the shutdown fail; it gives up after 100 ms and carries on
  // with the teardown.
  shutdown(vm);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, c.timeouts.dispose_vm);
  EXPECT_LT(took, kDefaultBound);
  EXPECT_EQ(logged("DisposeVmRequest"), 1);
  // The teardown went on: registries left, the last share's sidecar ended.
  EXPECT_FALSE(vm_records().contains(vm_key));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(Lifecycle, ShutdownAbortsTasksThatOutliveTheirBound) {
  auto c = config();
  c.timeouts.shutdown_tasks = 100ms;
  Korvane vm = create(c);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The flag is passed as a parameter and not captured, because a coroutine keeps its parameters
  // in its own frame, while captures live in the lambda object and could be gone when the task
  // resumes.
  auto forever = [](std::shared_ptr<std::atomic<bool>> ended) -> boost::asio::awaitable<void> {
    // The destructor sets the flag when the coroutine's frame is torn down, so it also reports a
    // task that was aborted and never got past its sleep.
    struct Mark {
      std::shared_ptr<std::atomic<bool>> ended;
      ~Mark() { *ended = true; }
    } mark{std::move(ended)};
    co_await rt::sleep(std::chrono::hours(1));
  };
  {
    // The task list is guarded by this mutex. The inner block releases it before the shutdown,
    // which has to reach the same tasks.
    std::lock_guard lock(vm.inner()->tasks_mutex);
    vm.inner()->tasks.emplace(1, rt::spawn(runtime_.executor(), forever(ended)));
  }
  const auto start = std::chrono::steady_clock::now();
  shutdown(vm);
  const auto took = std::chrono::steady_clock::now() - start;
  // The task sleeps for an hour, so a shutdown that returns between 100 ms and the default bound
  // must have waited for its own bound and then stopped waiting.
  EXPECT_GE(took, c.timeouts.shutdown_tasks);
  EXPECT_LT(took, KorvaneTimeouts{}.shutdown_tasks);
  // The aborted task may end on a runtime thread shortly after the shutdown returns, so the flag
  // is polled instead of read once.
  EXPECT_TRUE(korvane::testing::eventually([&] { return ended->load(); }));
  // Tasks that had to be aborted do not keep the dispose request from being sent.
  EXPECT_EQ(logged("DisposeVmRequest"), 1);
}

}  // namespace
}  // namespace korvane::client::testing
