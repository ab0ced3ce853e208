// The transport against the development sidecar: request/reply matching,
// limits, events, callbacks in both directions, and every fault switch.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include "fd_census.hpp"
#include "runtime/time.hpp"
#include "transport_fixture.hpp"

namespace korvane::transport::testing {
namespace {

namespace asio = boost::asio;
using protocol::ResponsePayload;

// Members are destroyed in reverse order, so log puts the previous default logger back while the
// runtime still exists. Locals of a test body, such as its transport pointer, go before both.
class TransportTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{4};
  CapturedLog log;
};

// The pid in the directory name keeps test processes that run side by side apart. A file left
// under the same name is removed, so a reader finds only lines of this run; removing a missing
// file is not an error.
std::filesystem::path temp_file(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-transport-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  return path;
}

TEST_F(TransportTest, ConcurrentRequestsEachGetTheirOwnReply) {
  auto log_path = temp_file("matching.jsonl");
  // Random delays make the sidecar answer out of order.
  auto t = start_dev_sidecar(runtime, {{"KORVANE_DEV_SIDECAR_DELAY_MS", "0-20"},
                                       {"KORVANE_DEV_SIDECAR_LOG", log_path.string()}});
  // Well below the limit on pending requests, so none of these is turned away.
  constexpr int kRequests = 400;
  int matched = run(runtime, [](std::shared_ptr<SidecarTransport> t) -> asio::awaitable<int> {
    VmIds ids = co_await bring_up_vm(*t);
    std::vector<rt::Task<bool>> tasks;
    for (int i = 0; i < kRequests; ++i) {
      // Everything the coroutine needs is passed as a parameter and so copied into its frame. The
      // lambda object is a temporary that dies at the end of this statement, while the coroutine
      // runs on: captures would dangle.
      tasks.push_back(rt::spawn(rt::Executor::current(), [](std::shared_ptr<SidecarTransport> t, VmIds ids,
                                                             int i) -> asio::awaitable<bool> {
        // Name and size both depend on i, so a swapped reply is noticed. Request 100 must get back
        // "p100" and 3 accepted bytes, as 100 % 97 is 3.
        auto reply = co_await t->request_wire(ids.scope(), stdin_write("p" + std::to_string(i), i % 97));
        auto* written = reply ? std::get_if<protocol::StdinWrittenResponse>(&*reply) : nullptr;
        co_return written && written->process_id == "p" + std::to_string(i) &&
            written->accepted_bytes == std::uint64_t(i % 97);
      }(t, ids, i)));
    }
    int ok = 0;
    // A task that ended without a value counts as a mismatch instead of stopping the loop.
    for (auto& task : tasks) ok += (co_await task.join()).value_or(false);
    co_return ok;
  }(t));
  EXPECT_EQ(matched, kRequests);
  EXPECT_EQ(t->pending_count(), 0u);

  // Ids run from 1 and are never reused.
  std::ifstream lines(log_path);
  // Being sorted and free of duplicates, the set lets its size, first and last element together
  // show that there is neither a gap nor a repeat.
  std::set<std::int64_t> ids;
  std::string line, first;
  while (std::getline(lines, line)) {
    auto entry = nlohmann::json::parse(line);
    if (first.empty()) first = entry.at("kind");
    ids.insert(entry.at("request_id").get<std::int64_t>());
    EXPECT_EQ(line.find("mudrexa"), std::string::npos) << "the auth token is never logged";
  }
  EXPECT_EQ(first, "AuthenticateRequest");
  // The 3 are the requests of bring_up_vm: authenticate, open session and create VM. With 400
  // writes the ids run from 1 to 403.
  EXPECT_EQ(ids.size(), std::size_t(kRequests + 3));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kRequests + 3);
}

TEST_F(TransportTest, FrameLimitOnlyTightensAndFailsBeforeAnythingIsPending) {
  auto t = start_dev_sidecar(runtime);
  run(runtime, [](std::shared_ptr<SidecarTransport> t) -> asio::awaitable<int> {
    VmIds ids = co_await bring_up_vm(*t);
    // A limit above the connection's has no effect.
    auto loose = co_await t->request_wire_bounded(ids.scope(), stdin_write("p", 1000), 1u << 30);
    EXPECT_TRUE(loose.has_value());
    // The 1000 bytes of input alone are above 500, whatever the frame adds to them.
    auto tight = co_await t->request_wire_bounded(ids.scope(), stdin_write("p", 1000), 500);
    EXPECT_FALSE(tight.has_value());
    if (!tight) {
      // The pointer is null when the error is not a codec error, so both steps are guarded. A max
      // of 500 shows that the caller's bound was applied and not the connection's.
      const auto* codec = tight.error().codec_error();
      auto* too_large = codec ? std::get_if<protocol::codec_error::FrameTooLarge>(&codec->error) : nullptr;
      EXPECT_TRUE(too_large && too_large->max == 500u);
      EXPECT_TRUE(tight.error().message().starts_with("transport error: protocol frame is "));
    }
    // The refused request must leave no entry behind, since no reply would ever come to remove it.
    EXPECT_EQ(t->pending_count(), 0u);
    co_return 0;
  }(t));
}

TEST_F(TransportTest, ZeroFrameLimitFromTheSidecarKeepsTheDefault) {
  auto t = start_dev_sidecar(runtime, {{"KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES", "0"}});
  run(runtime, [](std::shared_ptr<SidecarTransport> t) -> asio::awaitable<int> {
    co_await authenticate(*t);  // sets the sidecar's limit, 0
    EXPECT_EQ(t->max_frame_bytes(), DEFAULT_MAX_FRAME_BYTES);
    // A limit other than zero still takes effect after the zero was ignored.
    t->set_max_frame_bytes(4096);
    EXPECT_EQ(t->max_frame_bytes(), 4096u);
    co_return 0;
  }(t));
}

TEST_F(TransportTest, PendingLimitAdmitsAgainWhenOneIsAbandoned) {
  // Replies come far too late to matter: every request stays pending.
  auto t = start_dev_sidecar(runtime, {{"KORVANE_DEV_SIDECAR_DELAY_MS", "600000"}});
  auto scope = protocol::connection_scope("c");
  // One request waits on a runtime of its own, which is shut down below: its
  // caller abandons it while it waits.
  auto other = std::make_unique<rt::Runtime>(1);
  // Detached, so no task handle is left: only the end of its runtime can end this request.
  rt::spawn(other->executor(), t->request_wire(scope, protocol::GetProvidedCommands{})).detach();
  std::vector<rt::Task<SidecarTransport::Response>> waiting;
  // Starts at 1 because the detached request already holds one place: 1 + 4095 makes the limit of
  // 4096.
  for (std::size_t i = 1; i < MAX_PENDING_REQUESTS; ++i)
    waiting.push_back(rt::spawn(runtime.executor(), t->request_wire(scope, protocol::GetProvidedCommands{})));
  ASSERT_TRUE(eventually([&] { return t->pending_count() == MAX_PENDING_REQUESTS; }, 10s));

  // Must fail at once. Were it queued until a place is free, run would wait for a reply that is
  // ten minutes away.
  auto over = run(runtime, t->request_wire(scope, protocol::GetProvidedCommands{}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "sidecar error: sidecar pending request limit exceeded: at most 4096 requests can be in flight");
  EXPECT_EQ(t->pending_count(), MAX_PENDING_REQUESTS);

  // Destroying the runtime destroys the suspended coroutine, and that must give its place back.
  // The count is read right after, without polling, so the place has to be free by the time reset
  // returns.
  other.reset();
  EXPECT_EQ(t->pending_count(), MAX_PENDING_REQUESTS - 1);
  // Brings the count back to the limit, which shows that the freed place can be used again.
  waiting.push_back(rt::spawn(runtime.executor(), t->request_wire(scope, protocol::GetProvidedCommands{})));
  ASSERT_TRUE(eventually([&] { return t->pending_count() == MAX_PENDING_REQUESTS; }));

  t->kill_child();
  // The last request counts as pending before its frame is on the request
  // queue: when the sidecar dies in between, it ends as the writer closes the
  // queue; the others end as the reader does.
  for (auto& task : waiting) {
    // Two layers: the outer result says that the task ran to its end, the inner one is what the
    // request returned. The first must succeed and the second must fail.
    auto result = run(runtime, task.join());
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    const auto text = result->error().message();
    EXPECT_TRUE(text == "sidecar error: sidecar transport disconnected" || text == "sidecar error: sidecar transport closed")
        << text;
  }
  EXPECT_EQ(t->pending_count(), 0u);
}

TEST_F(TransportTest, AbandonedRequestLeavesNothingAndItsLateReplyIsLogged) {
  auto t = start_dev_sidecar(runtime);
  run(runtime, authenticate(*t));  // request 1
  // Stopped, the sidecar can answer only after the request is abandoned.
  ASSERT_EQ(::kill(t->child_pid(), SIGSTOP), 0);
  // A failed ASSERT returns from the test early, and the sidecar must not stay stopped then.
  // Declared after t, this resumes the process before the local transport pointer is released. A
  // second SIGCONT to a running process does no harm.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{t->child_pid()};
  auto task = rt::spawn(runtime.executor(), t->request_wire(protocol::connection_scope("c"),
                                                            protocol::GetProvidedCommands{}));
  // Aborting earlier could hit a task that has not started, and then no request would have been
  // abandoned.
  ASSERT_TRUE(eventually([&] { return t->pending_count() == 1; }));
  task.abort();
  // An aborted task has no value to give, so join itself reports the failure.
  auto ended = run(runtime, task.join());
  EXPECT_FALSE(ended);
  EXPECT_EQ(t->pending_count(), 0u);
  ::kill(t->child_pid(), SIGCONT);
  // Id 2 follows from authenticate having used id 1; this test brings up no session or VM. The
  // wait is needed because the reply comes only some time after SIGCONT.
  EXPECT_TRUE(log.wait_for("response for unknown request id request_id=2"));
}

// Each switch names GetProvidedCommands; what the requester sees.
struct FaultCase {
  const char* name;
  Env env;
  // Gets the outcome of the one request made after bring-up. Bring-up has to succeed under the
  // switches as well, as bring_up_vm throws otherwise.
  std::function<void(const SidecarTransport::Response&)> check;
  const char* logged = nullptr;  // a warning the transport must write
};

TEST_F(TransportTest, FaultSwitches) {
  // ASSERT returns from this lambda only, which is enough to keep error() from being called on a
  // response that holds a value.
  auto disconnected = [](const SidecarTransport::Response& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sidecar error: sidecar transport disconnected");
  };
  const std::vector<FaultCase> cases = {
      {"reject",
       {{"KORVANE_DEV_SIDECAR_REJECT", "GetProvidedCommands"}},
       [](const auto& r) {
         // A rejection is a reply like any other: the response holds a value and the refusal is
         // inside it.
         ASSERT_TRUE(r);
         auto* rejected = std::get_if<protocol::RejectedResponse>(&*r);
         ASSERT_NE(rejected, nullptr);
         EXPECT_EQ(rejected->code, "rejected");
       }},
      {"wrong reply kind",
       {{"KORVANE_DEV_SIDECAR_WRONG_REPLY", "GetProvidedCommands"}},
       [](const auto& r) {
         // The reply is matched by its request id alone; a kind that does not fit the request is
         // handed on for the caller to judge.
         ASSERT_TRUE(r);
         EXPECT_TRUE(std::holds_alternative<protocol::VmDisposedResponse>(*r));
       }},
      {"garbage before the reply",
       {{"KORVANE_DEV_SIDECAR_GARBAGE", "GetProvidedCommands"}},
       [](const auto& r) {
         // A frame that cannot be decoded costs a warning but not the connection: the real reply
         // behind it still arrives.
         ASSERT_TRUE(r);
         EXPECT_TRUE(std::holds_alternative<protocol::ProvidedCommandsResponse>(*r));
       },
       "failed to decode sidecar frame error="},
      {"oversized frame", {{"KORVANE_DEV_SIDECAR_OVERSIZED", "GetProvidedCommands"},
                           {"KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES", "65536"}},
       disconnected, "sidecar frame exceeds negotiated limit size=65537 max=65536"},
      {"exit in the middle of the reply", {{"KORVANE_DEV_SIDECAR_EXIT_ON", "GetProvidedCommands"}}, disconnected},
      {"delay", {{"KORVANE_DEV_SIDECAR_DELAY_MS", "50"}},
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_TRUE(std::holds_alternative<protocol::ProvidedCommandsResponse>(*r));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes over as default logger from the fixture's log for this case, so one case cannot pass
    // on another's warning. Declared before t, it outlives the local transport pointer.
    CapturedLog case_log;
    auto t = start_dev_sidecar(runtime, c.env);
    auto result = run(runtime, [](std::shared_ptr<SidecarTransport> t) -> asio::awaitable<SidecarTransport::Response> {
      VmIds ids = co_await bring_up_vm(*t);
      co_return co_await t->request_wire(ids.scope(), protocol::GetProvidedCommands{});
    }(t));
    c.check(result);
    if (c.logged) {
      // Checked without waiting, so the transport must write the warning before it completes the
      // request: the garbage precedes the reply, and the oversized frame is what ends the
      // connection.
      EXPECT_TRUE(case_log.contains(c.logged)) << ::testing::PrintToString(case_log.lines());
    }
  }
}

TEST_F(TransportTest, RequestsAfterTheReaderEndedFailAtOnce) {
  auto t = start_dev_sidecar(runtime);
  run(runtime, authenticate(*t));
  t->kill_child();
  t->kill_child();  // only the first has an effect
  // Gone includes reaped, so the process has been waited for by now, though the reader may not
  // have finished yet.
  ASSERT_TRUE(wait_until_gone(t->child_pid(), 5s));
  // The reader sees the end of the output soon; from then on, at once:
  ASSERT_TRUE(eventually([&] {
    // A request made before the reader has ended can fail with another text, so new ones are sent
    // until the expected message appears.
    auto r = run(runtime, t->request_wire(protocol::connection_scope("c"), protocol::GetProvidedCommands{}));
    return !r && r.error().message() == "sidecar error: sidecar transport disconnected";
  }));
  EXPECT_EQ(t->pending_count(), 0u);
}

TEST_F(TransportTest, ReadyEventReachesEverySubscriberAfterItsReply) {
  auto t = start_dev_sidecar(runtime);
  run(runtime, [](std::shared_ptr<SidecarTransport> t) -> asio::awaitable<int> {
    VmIds first = co_await bring_up_vm(*t);
    // Both receivers exist before the second VM is requested, so its event cannot be missed by
    // either.
    auto a = t->subscribe_wire_events();
    auto b = t->subscribe_wire_events();
    protocol::RequestPayload create = protocol::CreateVmRequest{{}, "{}"};
    // The reply is awaited first because it carries the vm_id by which the loop below recognises
    // the event.
    auto vm = co_await t->request_wire(protocol::session_scope(first.connection, first.session), std::move(create));
    std::string vm_id = std::get<protocol::VmCreatedResponse>(vm.value()).vm_id;
    // Each receiver has its own position in the events: b still finds the event after a has taken
    // it.
    for (auto* rx : {&a, &b}) {
      // The first VM's event may still arrive after subscribing: skip others.
      for (;;) {
        auto event = co_await rx->recv();
        EXPECT_TRUE(event.has_value());
        if (!event) break;
        // The pointer is null for an event that belongs to a connection or session, and such
        // events are skipped too.
        auto* scope = std::get_if<protocol::VmOwnership>(&event->first);
        if (!scope || scope->vm_id != vm_id) continue;
        auto* lifecycle = std::get_if<protocol::VmLifecycleEvent>(&event->second);
        EXPECT_TRUE(lifecycle && lifecycle->state == protocol::VmLifecycleState::Ready);
        break;
      }
    }
    co_return 0;
  }(t));
}

TEST_F(TransportTest, NoReadySwitchSendsNoEvent) {
  auto t = start_dev_sidecar(runtime, {{"KORVANE_DEV_SIDECAR_NO_READY", "1"}});
  run(runtime, [](std::shared_ptr<SidecarTransport> t) -> asio::awaitable<int> {
    auto events = t->subscribe_wire_events();
    VmIds ids = co_await bring_up_vm(*t);
    // Frames are routed in arrival order: an event sent before this reply
    // would already be waiting.
    (void)co_await t->request_wire(ids.scope(), protocol::GetProvidedCommands{});
    // The timer of 0 ms turns the receive into a look at what is already there. Index 0 would be
    // an event; index 1 is the timer, so nothing was waiting.
    auto r = co_await rt::select_biased(events.on_recv(), rt::after(0ms));
    EXPECT_EQ(r.index(), 1u);
    co_return 0;
  }(t));
}

TEST_F(TransportTest, SlowSubscriberLearnsHowManyEventsItMissed) {
  auto t = start_dev_sidecar(runtime);
  auto slow = t->subscribe_wire_events();
  auto event = [](int i) {
    return protocol::EventFrame{protocol::wire::protocol_schema(), protocol::connection_scope("c"),
                                protocol::NamedEvent{"e" + std::to_string(i), {}}};
  };
  // Frames are handed to the transport directly, while slow reads nothing. With capacity N the
  // events are e0 to e(N+2), three more than fit, so the oldest three, e0 to e2, are lost.
  for (int i = 0; i < int(EVENT_CHANNEL_CAPACITY) + 3; ++i) t->handle_wire_frame(event(i));
  run(runtime, [](EventReceiver& slow) -> asio::awaitable<int> {
    // The loss is reported once, with its count, in place of an event. The receiver stays usable:
    // the next call returns e3, the oldest event still kept.
    auto first = co_await slow.recv();
    EXPECT_FALSE(first.has_value());
    if (!first) {
      EXPECT_TRUE(first.error().lagged());
      EXPECT_EQ(first.error().missed, 3u);
    }
    auto next = co_await slow.recv();
    EXPECT_TRUE(next && std::get<protocol::NamedEvent>(next->second).name == "e3");
    co_return 0;
  }(slow));
}

// Every event has a number, also one that no receiver saw: a prompt waits
// on it for the notifications its answer overtook.
TEST_F(TransportTest, EventsAreNumberedInArrivalOrder) {
  // No request is sent to this sidecar, so the exact counts below come from the frames fed in by
  // the test.
  auto t = start_dev_sidecar(runtime);
  auto event = protocol::EventFrame{protocol::wire::protocol_schema(), protocol::connection_scope("c"),
                                    protocol::NamedEvent{"e", {}}};
  t->handle_wire_frame(event);
  t->handle_wire_frame(event);
  auto counted = t->subscribe_wire_events_counted();
  // The number of events sent before the subscription began: two here, so the first event this
  // receiver can get is the third.
  EXPECT_EQ(counted.first, 2u);
  t->handle_wire_frame(event);
  EXPECT_EQ(t->wire_events_sent(), 3u);
  // No waiting is needed, because the event is with the receiver by the time handle_wire_frame
  // returns.
  EXPECT_TRUE(counted.events.try_recv().has_value());
}

}  // namespace
}  // namespace korvane::transport::testing

namespace korvane::transport::testing {
namespace {

// Kills the sidecar after `answered` replies of many in flight: every waiter
// fails within a second, and neither the process nor a descriptor is left.
TEST(TransportKill, AtAnyPointFailsEveryWaiterAndLeaksNothing) {
  rt::Runtime runtime{4};
  // The reactor opens its own descriptors on first use; count after that.
  run(runtime, authenticate(*start_dev_sidecar(runtime)));
  FdCensus census;
  constexpr int kInFlight = 300;
  // From a kill before any reply is required to one with at most a single request left to answer.
  for (int answered : {0, 1, 25, 150, 299}) {
    SCOPED_TRACE(answered);
    // Kept outside the block, since the process is looked for after the transport pointer is gone.
    pid_t pid;
    {
      auto t = start_dev_sidecar(runtime, {{"KORVANE_DEV_SIDECAR_DELAY_MS", "0-5"}});
      pid = t->child_pid();
      VmIds ids = run(runtime, bring_up_vm(*t));
      // Shared with the tasks, so the counter lives as long as any of them, even if a failed
      // ASSERT leaves the test early.
      auto done = std::make_shared<std::atomic<int>>(0);
      std::vector<rt::Task<SidecarTransport::Response>> tasks;
      for (int i = 0; i < kInFlight; ++i) {
        tasks.push_back(rt::spawn(runtime.executor(), [](std::shared_ptr<SidecarTransport> t, VmIds ids, int i,
                                                         std::shared_ptr<std::atomic<int>> done)
                                                          -> boost::asio::awaitable<SidecarTransport::Response> {
          auto r = co_await t->request_wire(ids.scope(), stdin_write("p" + std::to_string(i), 8));
          // Counts a failed request as well as an answered one; it serves only to choose the
          // moment of the kill.
          ++*done;
          co_return r;
        }(t, ids, i, done)));
      }
      ASSERT_TRUE(eventually([&] { return done->load() >= answered; }, 10s));
      auto killed_at = std::chrono::steady_clock::now();
      t->kill_child();
      int failed = 0;
      for (auto& task : tasks) {
        // The 2 seconds bound each join, so a waiter that was forgotten fails the test instead of
        // hanging it.
        auto r = run(runtime, task.join(), 2s);
        ASSERT_TRUE(r);
        if (!*r) {
          // Closed: the writer met the dead pipe before this frame was queued.
          EXPECT_THAT(r->error().message(), ::testing::AnyOf("sidecar error: sidecar transport disconnected",
                                                             "sidecar error: sidecar transport closed"));
          ++failed;
        }
      }
      // Measured from just before the kill to after the last join, so the second covers all 300
      // tasks together.
      EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 1s);
      // The number of failures is not fixed, as more replies may come in before the kill takes
      // effect. With answered at 0 this asks for at least one failed request.
      EXPECT_GE(failed + answered, 1);
      EXPECT_EQ(t->pending_count(), 0u);
    }
    EXPECT_TRUE(wait_until_gone(pid, 5s));
  }
  // Polled, because descriptors may be closed a little after the last transport pointer is
  // dropped. One census spans all five rounds, so even a single descriptor lost in one of them
  // shows.
  EXPECT_TRUE(census.settles()) << open_fd_count() << " open, " << census.before << " before";
}

}  // namespace
}  // namespace korvane::transport::testing
