// The plug-in boundary through the real shared library, loaded by the
// development host: event kinds, exit reports, configuration, migration.
// Every test ends with the host's checks: references balanced, one exit
// report per instance, no unused slot called, no buffer released twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "actor_db.hpp"
#include "dev_host.hpp"

namespace korvane::devhost {
namespace {

const Bytes http_400 = {0xA3, 0x66, 's', 't', 'a', 't', 'u', 's', 0x19, 0x01, 0x90, 0x67, 'h', 'e', 'a',
                        'd',  'e',  'r', 's', 0xA0, 0x64, 'b', 'o', 'd', 'y', 0x40};

class Boundary : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() /
                ("korvane-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(data_dir_);
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {data_dir_, GetParam(), 2, true});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto factory = host_->new_factory("", "/nonexistent/sidecar");
    ASSERT_TRUE(factory) << factory.error();
    factory_ = *factory;
  }

  void TearDown() override {
    if (!host_) return;
    host_->shutdown_plugin();
    EXPECT_EQ(host_->check(), std::vector<std::string>{}) << "seed " << host_->seed();
    host_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  HostInstance& start(ActorOptions options = {}) { return host_->run(factory_, "a" + std::to_string(actors_++), options); }

  static inline int counter_ = 0;
  int actors_ = 0;
  std::filesystem::path data_dir_;
  std::unique_ptr<DevHost> host_;
  BreltActorFactory* factory_ = nullptr;
};

TEST_P(Boundary, EventKindsAreAnsweredQueuedOrDropped) {
  auto& actor = start();
  struct Case {
    std::uint32_t kind;
    std::optional<bool> ok;  // none: no answer at all
    Bytes answer;
  };
  const auto err = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  const std::vector<Case> cases = {
      {2, true, {}},
      {3, true, {}},
      {4, std::nullopt, {}},
      {5, false, err("event not supported by korvane actor")},
      {6, false, err("event not supported by korvane actor")},
      {7, true, {}},
      {10, true, {}},
      {11, std::nullopt, {}},
      {12, std::nullopt, {}},
      {BRELT_EVENT_HTTP, true, http_400},  // the payload is no HTTP request record
      {BRELT_EVENT_SLEEP, true, {}},
      {BRELT_EVENT_DESTROY, true, {}},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) actor.push_event(c.kind, id++, Bytes{0xde, 0xad});
  // Events are handled in order: once this one is answered, all above are.
  actor.push_event(7, 999);
  ASSERT_TRUE(actor.wait_reply(999));
  ASSERT_TRUE(actor.wait_for([](const Records& r) { return r.replies.size() >= 10; }));
  const auto rec = actor.records();
  id = 100;
  for (const auto& c : cases) {
    const std::uint64_t want = id++;
    const Reply* got = nullptr;
    for (const auto& r : rec.replies)
      if (r.id == want) got = &r;
    if (!c.ok) {
      EXPECT_EQ(got, nullptr) << "kind " << c.kind;
      continue;
    }
    ASSERT_NE(got, nullptr) << "kind " << c.kind;
    EXPECT_EQ(got->ok, *c.ok) << "kind " << c.kind;
    EXPECT_EQ(got->bytes, c.answer) << "kind " << c.kind;
  }
  EXPECT_EQ((std::vector<std::string>(rec.calls.begin(), rec.calls.begin() + 4)),
            (std::vector<std::string>{"needs_migration", "db_exec", "ready", "next_event"}));
  actor.push_failure();
  EXPECT_EQ(actor.wait_exit(), 0u);
}

TEST_P(Boundary, ActionsReachTheWorkerAndMalformedPayloadsAreAnswered) {
  auto& actor = start();
  actor.push_action(1, "listMounts", Bytes{0x80});
  actor.push_event(BRELT_EVENT_ACTION, 2, Bytes{3, 0, 0});                  // no name length
  actor.push_event(BRELT_EVENT_ACTION, 3, Bytes{10, 0, 0, 0, 'a', 'b'});    // name out of bounds
  actor.push_event(BRELT_EVENT_ACTION, 4, Bytes{1, 0, 0, 0, 0xff});         // name not UTF-8
  // No sidecar here: every action finds the VM's bring-up failing first
  // (the end-to-end action tests cover malformed payloads once a VM is up).
  for (std::uint64_t id : {1, 2, 3, 4}) {
    auto reply = actor.wait_reply(id);
    ASSERT_TRUE(reply) << id;
    EXPECT_FALSE(reply->ok);
    EXPECT_TRUE(reply->text().starts_with("korvane vm bring-up failed: ")) << reply->text();
  }
  actor.cancel();
  EXPECT_EQ(actor.wait_exit(), 0u);
}

TEST_P(Boundary, ShortOrFailedEventEndsTheStreamWithStatusZero) {
  auto& first = start();
  first.push_raw_event(Bytes(11, 0));  // 11 bytes are not an event
  EXPECT_EQ(first.wait_exit(), 0u);

  auto& second = start();
  second.push_raw_event({7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0});  // exactly 12 bytes: an event
  auto reply = second.wait_reply(5);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  second.push_failure(BRELT_STATUS_FAILED, "stream broke");
  EXPECT_EQ(second.wait_exit(), 0u);
  ASSERT_TRUE(second.wait_for([](const Records& r) { return r.releases == r.retains; }));
}

TEST_P(Boundary, CancelWhileWaitingForAnEvent) {
  auto& actor = start();
  ASSERT_TRUE(actor.wait_event_request());
  actor.cancel();
  EXPECT_EQ(actor.wait_exit(), 0u);  // without the host answering the request
}

TEST_P(Boundary, GraceDeadlineDropsTheTask) {
  auto& actor = start();
  ASSERT_TRUE(actor.wait_event_request());
  actor.grace_deadline();
  // Dropped (3), or ended by the cancellation that comes with it (0) when the
  // loop wakes for that first; exactly one report either way.
  const auto status = actor.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status == 3u || *status == 0u) << *status;
  // The worker releases its own reference on its own.
  EXPECT_TRUE(actor.wait_for([](const Records& r) { return r.releases == r.retains; }));
}

TEST_P(Boundary, ShutdownWithLiveInstancesReportsThemDropped) {
  auto& a = start();
  auto& b = start();
  ASSERT_TRUE(a.wait_event_request());
  ASSERT_TRUE(b.wait_event_request());
  host_->shutdown_plugin();
  EXPECT_EQ(a.wait_exit(), 3u);
  EXPECT_EQ(b.wait_exit(), 3u);
  // A factory outliving its plug-in still runs instances: they are dropped unrun.
  auto& late = start();
  EXPECT_EQ(late.wait_exit(), 3u);
  EXPECT_EQ(late.records().calls, std::vector<std::string>{});
}

TEST_P(Boundary, FreeingAnInstanceDoesNotStopIt) {
  auto& actor = start();
  actor.free_instance();
  actor.push_event(7, 1);
  EXPECT_TRUE(actor.wait_reply(1));
  actor.push_failure();
  EXPECT_EQ(actor.wait_exit(), 0u);
}

TEST_P(Boundary, MigrationRunsOnRequestAndFailureIsLoggedNotFatal) {
  auto& plain = start({.needs_migration = false, .fail_db_exec = std::nullopt});
  ASSERT_TRUE(plain.wait_event_request());
  EXPECT_EQ(plain.records().calls, (std::vector<std::string>{"needs_migration", "ready", "next_event"}));

  auto& failing = start({.needs_migration = true, .fail_db_exec = "disk full"});
  failing.push_event(7, 1);
  ASSERT_TRUE(failing.wait_reply(1));
  const auto rec = failing.records();
  ASSERT_EQ(rec.logs.size(), 1u);
  EXPECT_EQ(rec.logs[0].level, 3u);
  EXPECT_EQ(rec.logs[0].text, "korvane schema migration failed: disk full");

  auto& migrated = start();
  ASSERT_TRUE(migrated.wait_event_request());
  auto db = ActorDb::open(data_dir_ / (migrated.actor_id() + ".sqlite3"));
  ASSERT_TRUE(db);
  auto rows = (*db)->query("SELECT count(*) AS n FROM sqlite_master WHERE name LIKE 'korvane_%' OR name LIKE 'idx_%'",
                           Bytes{0x80});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (Bytes{0x81, 0xA1, 0x61, 'n', 0x07}));  // four tables, three indexes
  for (auto* a : {&plain, &failing, &migrated}) a->cancel();
  for (auto* a : {&plain, &failing, &migrated}) EXPECT_EQ(a->wait_exit(), 0u);
}

TEST_P(Boundary, FactoryConfiguration) {
  const std::pair<std::string, bool> cases[] = {
      {" \n\t\u3000", true},  // Unicode white space only: the default document
      {"{}", true},
      {R"({"mounts": [], "sidecar": null})", true},
      {"{", false},
      {R"({"bogus": 1})", false},
      {"[1", false},
      // What only the document's reader knows.
      {R"({"loopbackExemptPorts": [80, 80], "allowedNodeBuiltins": []})", true},
      {R"([[], []])", true},
      {"null", false},
      {R"({"software": null})", false},
      {R"({"loopbackExemptPorts": [65536]})", false},
      {R"({"mounts": [], "mounts": []})", false},
      {R"({} x)", false},
  };
  for (const auto& [text, ok] : cases) {
    auto factory = host_->new_factory(text, "");
    EXPECT_EQ(factory.has_value(), ok) << text;
    if (!factory) {
      EXPECT_EQ(factory.error(), "parse config_json: korvane config JSON parse error");
    }
  }
  // A null plug-in, with and without an error buffer.
  OwnedBuf err{};
  EXPECT_EQ(host_->exports().factory_new(nullptr, nullptr, 0, nullptr, 0, &err), nullptr);
  std::vector<std::string> faults;
  EXPECT_EQ(as_text(take_plugin_buf(&err, faults)), "null plugin handle");
  EXPECT_EQ(host_->exports().factory_new(nullptr, nullptr, 0, nullptr, 0, nullptr), nullptr);
  // Null handles are accepted everywhere.
  host_->exports().cancel(nullptr);
  host_->exports().grace_deadline(nullptr);
  host_->exports().instance_free(nullptr);
  host_->exports().factory_free(nullptr);
  host_->exports().plugin_shutdown(nullptr);
}

TEST_P(Boundary, TwoPluginsInOneProcess) {
  auto other = DevHost::open(KORVANE_PLUGIN_PATH, {data_dir_ / "other", GetParam(), 1, true});
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*other)->plugin(), host_->plugin());
}

INSTANTIATE_TEST_SUITE_P(Seeds, Boundary, ::testing::Values(1, 2, 3));

int shared_frees = 0;
extern "C" void count_free(std::uint8_t*, std::uint64_t, std::uint64_t) { ++shared_frees; }

// A reply's bytes are the plug-in's buffer itself: every copy reads it, and
// it is released once, when the last copy goes.
TEST(SharedBytes, ThePluginBufferIsReleasedOnceAfterTheLastCopy) {
  std::uint8_t data[] = {1, 2, 3};
  std::vector<std::string> faults;
  const OwnedBuf buf{data, 3, 3, &count_free};
  shared_frees = 0;
  {
    auto first = SharedBytes::taken(&buf, faults);
    const SharedBytes second = first;
    first = SharedBytes();
    EXPECT_EQ(shared_frees, 0);
    EXPECT_EQ(second, (Bytes{1, 2, 3}));
    EXPECT_EQ(second.data(), data);  // not copied
  }
  EXPECT_EQ(shared_frees, 1);
  EXPECT_TRUE(faults.empty());
  const OwnedBuf no_free{data, 3, 3, nullptr};
  EXPECT_TRUE(SharedBytes::taken(&no_free, faults).empty());
  EXPECT_EQ(faults, std::vector<std::string>{"OwnedBuf with null free"});
}

}  // namespace
}  // namespace korvane::devhost
