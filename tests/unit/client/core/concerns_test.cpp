// The core's seam: concerns' steps run in their order at creation and in
// the reverse order at shutdown, each state lives in the record by type, a
// concern whose set-up fails undoes the creation like any failed step, and
// the client object keeps one record however it is copied.
#include "fixture.hpp"

#include "client/core/registries.hpp"

namespace korvane::client::testing {
namespace {

// Steps are plain functions: they write where the test reads.
std::vector<std::string>& steps() {
  static std::vector<std::string> log;
  return log;
}
bool refuse_configure = false;

template <char Name>
struct Mark {
  int configured = 0;
};

template <char Name>
Concern marking() {
  return {
      .install =
          [](KorvaneInner& vm) {
            vm.concerns.emplace<Mark<Name>>();
            steps().push_back(std::string("install ") + Name);
          },
      .configure = [](std::shared_ptr<KorvaneInner> vm) -> boost::asio::awaitable<std::expected<void, ClientError>> {
        steps().push_back(std::string("configure ") + Name);
        if (refuse_configure && Name == 'b') co_return std::unexpected(ClientError::Sidecar{"b refused"});
        ++vm->concerns.get<Mark<Name>>().configured;
        co_return std::expected<void, ClientError>{};
      },
      .start = [](const std::shared_ptr<KorvaneInner>&) { steps().push_back(std::string("start ") + Name); },
      .stop = [](const std::shared_ptr<KorvaneInner>&) { steps().push_back(std::string("stop ") + Name); },
      .leave = [](KorvaneInner& vm) {
        // Still findable until every concern has left.
        const bool listed = vm_records().contains(vm_registry_key(vm.connection_id, vm.vm_id));
        steps().push_back(std::string("leave ") + Name + (listed ? " listed" : ""));
      },
  };
}

const std::array<Concern, 2> two{marking<'a'>(), marking<'b'>()};

class Concerns : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    steps().clear();
    refuse_configure = false;
  }
};

TEST_F(Concerns, StepsRunInOrderAndShutdownUndoesThemInReverse) {
  auto made = run(runtime_, Vm::create(config(), two));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const Vm vm = *made;
  EXPECT_EQ(vm.state<Mark<'a'>>().configured, 1);
  EXPECT_EQ(vm.state<Mark<'b'>>().configured, 1);
  EXPECT_EQ(vm.inner()->concerns.find<Mark<'c'>>(), nullptr);
  ASSERT_TRUE(run(runtime_, vm.shutdown()).has_value());
  ASSERT_TRUE(run(runtime_, vm.shutdown()).has_value());
  EXPECT_EQ(steps(), (std::vector<std::string>{"install a", "install b", "configure a", "configure b", "start a",
                                               "start b", "stop b", "stop a", "leave b listed", "leave a listed"}));
  EXPECT_FALSE(vm_records().contains(vm_registry_key(vm.connection_id(), vm.vm_id())));
}

TEST_F(Concerns, AFailedSetUpUndoesTheCreation) {
  refuse_configure = true;
  auto made = run(runtime_, Vm::create(config(), two));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "sidecar error: b refused");
  EXPECT_EQ(steps(), (std::vector<std::string>{"install a", "install b", "configure a", "configure b"}));
  EXPECT_EQ(logged("DisposeVmRequest"), 1);
  EXPECT_EQ(vm_records().size(), 0u);

  // The failed creation held the pool's last share: the next one starts a new sidecar.
  refuse_configure = false;
  auto next = run(runtime_, Vm::create(config(), two));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(logged("AuthenticateRequest"), 2);
  ASSERT_TRUE(run(runtime_, next->shutdown()).has_value());
}

// Each concern reaches the record through the one virtual base, which every
// path of an assignment assigns: a second move would empty it.
TEST(ClientObject, AssignedFromAnRvalueItKeepsItsRecordForEveryConcern) {
  const auto record = Vm::make_record(Korvane::concerns());
  Korvane a{Vm(Vm::make_record(Korvane::concerns()))};
  Korvane b{Vm(record)};
  a = std::move(b);
  EXPECT_EQ(a.inner(), record);
  EXPECT_EQ(&a.process_state(), &record->concerns.get<ProcessState>());
  EXPECT_EQ(&a.session_state(), &record->concerns.get<SessionState>());
  Korvane c{std::move(a)};
  EXPECT_EQ(c.inner(), record);
}

}  // namespace
}  // namespace korvane::client::testing
