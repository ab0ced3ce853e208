// The shares of a pooled sidecar: a creation in flight holds one from its
// first use of the pool's connection, so the shutdown of the pool's last
// created VM never kills the sidecar under it; a creation that fails or is
// cancelled gives its share back, and the last share's release kills.
#include <random>

#include "fixture.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/time.hpp"
#include "scripted_sidecar.hpp"

namespace korvane::client::testing {
namespace {

constexpr std::string_view kConnection = "conn-1";

class PoolShares : public ClientTest {
 protected:
  // The requests of a creation after the connection's, up to the create-VM
  // request, which is handed back unanswered: the creation holds there.
  protocol::RequestFrame serve_until_create(ScriptedSidecar& sidecar, const std::string& session) {
    auto open = expect<protocol::OpenSession>(sidecar);
    sidecar.answer(open, protocol::SessionOpenedResponse{session, std::string(kConnection)});
    return expect<protocol::CreateVmRequest>(sidecar);
  }
  void finish_create(ScriptedSidecar& sidecar, const protocol::RequestFrame& create, const std::string& vm) {
    const auto& session = std::get<protocol::SessionOwnership>(create.ownership).session_id;
    sidecar.answer(create, protocol::VmCreatedResponse{vm});
    sidecar.send(protocol::EventFrame{protocol::wire::protocol_schema(),
                                      protocol::VmOwnership{std::string(kConnection), session, vm},
                                      protocol::VmLifecycleEvent{protocol::VmLifecycleState::Ready}});
    sidecar.answer(expect<protocol::ConfigureVmRequest>(sidecar), protocol::VmConfiguredResponse{});
  }
  // A whole creation on a new connection.
  Korvane create_first(ScriptedSidecar& sidecar, const KorvaneConfig& c) {
    auto created = start(runtime_, Korvane::create(c));
    auto hello = expect<protocol::AuthenticateRequest>(sidecar);
    sidecar.answer(hello, protocol::AuthenticatedResponse{"scripted", std::string(kConnection), 0});
    finish_create(sidecar, serve_until_create(sidecar, "s-first"), "vm-first");
    auto vm = get(created);
    if (!vm) throw std::runtime_error("creation failed: " + vm.error().message());
    return std::move(*vm);
  }
  void shut_down(ScriptedSidecar& sidecar, const Korvane& vm) {
    auto done = start(runtime_, vm.shutdown());
    auto dispose = expect<protocol::DisposeVmRequest>(sidecar);
    sidecar.answer(dispose, protocol::VmDisposedResponse{std::get<protocol::VmOwnership>(dispose.ownership).vm_id});
    EXPECT_TRUE(get(done).has_value());
  }
  KorvaneConfig scripted(const ScriptedSidecar& sidecar, const std::string& pool) {
    KorvaneConfig c;
    c.sidecar = SharedSidecarPool{pool_prefix_ + pool};
    c.sidecar_program = sidecar.program();
    return c;
  }

  template <class Kind>
  static protocol::RequestFrame expect(ScriptedSidecar& sidecar) {
    auto request = sidecar.next_request();
    EXPECT_TRUE(std::holds_alternative<Kind>(request.payload)) << protocol::debug_string(request.payload);
    return request;
  }
};

// B is the pool's only created VM; A's creation waits for its create-VM
// answer while B shuts down; then A's creation ends in one of three ways.
TEST_F(PoolShares, ACreationInFlightKeepsTheSidecarThroughTheLastVmsShutdown) {
  enum class End { Finish, Reject, Cancel };
  const std::vector<std::pair<End, std::string>> cases = {
      {End::Finish, ""},
      {End::Reject, "kernel error [EIO]: no room"},
      {End::Cancel, "sidecar error: vm creation cancelled"},
  };
  int n = 0;
  for (const auto& [end, failure] : cases) {
    SCOPED_TRACE(failure);
    const auto dir = dir_ / ("case-" + std::to_string(n));
    std::filesystem::create_directories(dir);
    ScriptedSidecar sidecar(dir);
    const auto c = scripted(sidecar, "case-" + std::to_string(n++));
    Korvane b = create_first(sidecar, c);
    const auto handle = b.inner()->sidecar;

    rt::CancellationToken cancel;
    auto a = start(runtime_, Korvane::create(c, cancel));
    const auto create = serve_until_create(sidecar, "s-a");
    shut_down(sidecar, b);
    EXPECT_EQ(handle->vm_count(), 0u);
    EXPECT_FALSE(handle->is_disposed());

    switch (end) {
      case End::Finish: {
        finish_create(sidecar, create, "vm-a");
        auto created = get(a);
        ASSERT_TRUE(created.has_value()) << created.error().message();
        EXPECT_FALSE(sidecar.killed_within(0ms));
        EXPECT_EQ(created->inner()->sidecar, handle);
        EXPECT_EQ(handle->vm_count(), 1u);
        shut_down(sidecar, *created);
        break;
      }
      case End::Reject:
        sidecar.answer(create, protocol::RejectedResponse{"EIO", "no room"});
        EXPECT_EQ(get(a).error().message(), failure);
        break;
      case End::Cancel:
        cancel.cancel();
        EXPECT_EQ(get(a).error().message(), failure);
        break;
    }
    // Whichever share went last, its release killed the sidecar.
    EXPECT_TRUE(sidecar.killed_within());
    EXPECT_TRUE(handle->is_disposed());
  }
}

// Creations and shutdowns interleaved at random on the dev sidecar: each
// round starts a creation, shuts the previous VM (the pool's only one) down
// after a random pause, and the creation must still succeed.
TEST_F(PoolShares, ChurnNeverFailsABringUp) {
  const auto c = config({{"KORVANE_DEV_SIDECAR_DELAY_MS", "0-2"}});
  std::mt19937 random(20260101);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  Korvane previous = create(c);
  for (int round = 0; round < 200; ++round) {
    auto next = start(runtime_, Korvane::create(c));
    auto pause = std::chrono::microseconds(pause_us(random));
    auto stop = [](Korvane vm, std::chrono::microseconds pause) -> boost::asio::awaitable<bool> {
      co_await rt::sleep(pause);
      co_return (co_await vm.shutdown()).has_value();
    };
    ASSERT_TRUE(run(runtime_, stop(previous, pause)));
    auto created = get(next);
    ASSERT_TRUE(created.has_value()) << "round " << round << ": " << created.error().message();
    previous = std::move(*created);
  }
  const pid_t last = previous.inner()->transport->child_pid();
  shutdown(previous);
  EXPECT_TRUE(process_gone(last));
}

}  // namespace
}  // namespace korvane::client::testing
