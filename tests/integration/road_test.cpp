// The main road through the real plug-in: the dev host sends actions, the
// worker brings a VM up on the dev sidecar, the file actions reach the guest
// and come back; bring-up failures, malformed payloads and previews without
// a VM. Every test ends with the host's reference and ownership checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "dev_host.hpp"
#include "engine_json.hpp"

namespace korvane::devhost {
namespace {

using nlohmann::json;

// A reply that never came is also stored as not ok, with a marker in text.
struct Answer {
  bool ok = false;
  json value;        // the reply as JSON when ok
  std::string text;  // the error text otherwise
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static because gtest makes a new fixture object for each test. Together with
    // the process id it gives every test a data directory of its own.
    data_dir_ = std::filesystem::temp_directory_path() / ("korvane-road-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter_++));
    std::filesystem::remove_all(data_dir_);
    open_host();
  }
  void TearDown() override {
    close_host();
    std::filesystem::remove_all(data_dir_);
  }
  // The data directory is left as it is, so a host opened a second time within a test finds the
  // databases of the first. The sidecar path is a parameter so that a test can make bring-up fail.
  void open_host(std::string sidecar = KORVANE_DEV_SIDECAR_PATH) {
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {data_dir_, 0, 2});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    // This one mount is what the listMounts check expects to get back.
    auto factory = host_->new_factory(R"({"mounts": [{"path": "/data", "plugin": {"id": "host_dir"}}]})", sidecar);
    ASSERT_TRUE(factory) << factory.error();
    factory_ = *factory;
  }
  // May be called by a test and again by TearDown: the second call finds no host and returns, or
  // closes the host that was opened in between.
  void close_host() {
    if (!host_) return;
    // Stopped actors shut their VMs down, which releases what the VMs held.
    for (auto* actor : actors_) {
      // Each actor must have exited and given back every reference before the plug-in shuts down,
      // since check() below expects an empty list of complaints.
      actor->cancel();
      EXPECT_TRUE(actor->wait_exit());
      EXPECT_TRUE(actor->wait_for([](const Records& r) { return r.retains == r.releases; }));
    }
    // The pointers refer to actors of the host that is about to go, so they are dropped with it. A
    // reference that a test got from start() must not be used after this.
    actors_.clear();
    host_->shutdown_plugin();
    EXPECT_EQ(host_->check(), std::vector<std::string>{}) << "seed " << host_->seed();
    host_.reset();
  }
  // Remembers the actor so that close_host can cancel it and wait for it. An actor started past
  // this method would miss that.
  HostInstance& start(std::string id = "a1") {
    auto& actor = host_->run(factory_, std::move(id));
    actors_.push_back(&actor);
    return actor;
  }

  // Sends one action under a fresh id and blocks until the reply with that id arrives. Ids count
  // up from 100, so they do not meet the small ones that tests push by hand.
  Answer call(HostInstance& actor, std::string_view name, const json& args) {
    auto bytes = action_args(args);
    EXPECT_TRUE(bytes) << bytes.error();
    const auto id = next_id_++;
    actor.push_action(id, name, *bytes);
    auto reply = actor.wait_reply(id);
    // err() accepts this as a failure, since ok is false. It is the comparison of the text in the
    // test that exposes a missing reply.
    if (!reply) return {false, {}, "! no reply"};
    if (!reply->ok) return {false, {}, reply->text()};
    return {true, payload_json(reply->bytes), {}};
  }
  // A failed action is recorded but does not stop the test, and the value is then null. A caller's
  // is_null() check would pass on it, so the expectation here is the one that catches the failure.
  json ok(HostInstance& actor, std::string_view name, const json& args) {
    auto a = call(actor, name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << ": " << a.text;
    return a.value;
  }
  std::string err(HostInstance& actor, std::string_view name, const json& args) {
    auto a = call(actor, name, args);
    EXPECT_FALSE(a.ok) << name << " " << args.dump() << ": " << a.value.dump();
    return a.text;
  }
  static std::vector<std::string> names(const Records& r) {
    std::vector<std::string> out;
    for (const auto& b : r.broadcasts) out.push_back(b.name);
    return out;
  }

  static inline int counter_ = 0;
  std::uint64_t next_id_ = 100;  // below: ids the tests pick
  std::vector<HostInstance*> actors_;
  std::filesystem::path data_dir_;
  std::unique_ptr<DevHost> host_;
  BreltActorFactory* factory_ = nullptr;
};

// File content is read back as a tagged pair, whatever form it was written in; "aGk=" is the
// base64 of "hi".
const json bytes_hi = json::array({"$Uint8Array", "aGk="});

TEST_F(Road, FileActionsReachTheGuestAndComeBack) {
  auto& actor = start();
  EXPECT_TRUE(ok(actor, "writeFile", {"/hello.txt", "hi"}).is_null());
  // The first action booted the VM, and the boot was broadcast once.
  EXPECT_EQ(names(actor.records()), (std::vector<std::string>{"vmBooted"}));
  EXPECT_EQ(ok(actor, "readFile", {"/hello.txt"}), bytes_hi);
  EXPECT_EQ(ok(actor, "exists", {"/hello.txt"}), true);
  EXPECT_EQ(ok(actor, "exists", {"/nope"}), false);
  auto st = ok(actor, "stat", {"/hello.txt"});
  EXPECT_EQ(st["size"], 2);
  EXPECT_EQ(st["isDirectory"], false);

  EXPECT_TRUE(ok(actor, "mkdir", {"/a/b"}).is_null());
  // Repeating mkdir on an existing directory succeeds, and the first call already created the
  // missing parent /a.
  EXPECT_TRUE(ok(actor, "mkdir", {"/a/b"}).is_null());
  EXPECT_TRUE(ok(actor, "writeFile", {"/a/b/c", json::array({"$Uint8Array", "AAEC"})}).is_null());
  EXPECT_EQ(ok(actor, "readdir", {"/a"}), json::array({"b"}));
  EXPECT_EQ(ok(actor, "readdirEntries", {"/a"}),
            json::parse(R"([{"name":"b","isDirectory":true,"isSymbolicLink":false}])"));
  // A missing directory gives null here, whereas readdir fails with ENOENT for the same path.
  EXPECT_TRUE(ok(actor, "readdirEntries", {"/missing"}).is_null());
  auto all = ok(actor, "readdirRecursive", {"/a"});
  ASSERT_TRUE(all.is_array());
  // The two entries are /a/b and /a/b/c; the starting directory itself is not listed.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_NE(all.dump().find(R"("path":"/a/b/c")"), std::string::npos) << all.dump();

  EXPECT_TRUE(ok(actor, "move", {"/a/b/c", "/a/d"}).is_null());
  // The action takes one argument that is itself a list. Spelled with bare braces, the two strings
  // would be read as an object with "/a/d" as its key, hence json::array. The second path was
  // moved away above, so it yields an error entry while the first still succeeds.
  auto read = ok(actor, "readFiles", json::array({json::array({"/a/d", "/a/b/c"})}));
  EXPECT_EQ(read[0], json::parse(R"({"path":"/a/d","content":["$Uint8Array","AAEC"]})"));
  EXPECT_EQ(read[1].size(), 2u);
  EXPECT_NE(read[1].value("error", "").find("ENOENT"), std::string::npos) << read.dump();
  // Each file gets its own result, and the read-only path does not stop the next one. The batch
  // also creates the missing parents /n/e, which a single writeFile does not do.
  auto batch = ok(actor, "writeFiles", json::array({json::array({json::array({"/etc/korvane/x", "1"}), json::array({"/n/e/w", "2"})})}));
  EXPECT_EQ(batch, json::parse(R"([{"path":"/etc/korvane/x","success":false,"error":"Path is read-only: /etc/korvane/x"},)"
                               R"({"path":"/n/e/w","success":true}])"));
  EXPECT_TRUE(ok(actor, "deleteFile", {"/a/d"}).is_null());
  EXPECT_EQ(ok(actor, "exists", {"/a/d"}), false);
  EXPECT_EQ(ok(actor, "listMounts", json::array()),
            json::parse(R"([{"path":"/data","kind":"host_dir","config":null,"readOnly":false}])"));
}

TEST_F(Road, FileActionErrors) {
  auto& actor = start();
  EXPECT_EQ(err(actor, "stat", {"relative"}), "Path must be absolute: relative");
  EXPECT_EQ(err(actor, "readFile", {"/a//b"}), "Path must be normalized: /a//b");
  EXPECT_EQ(err(actor, "mkdir", {"/proc/x"}), "Path is read-only: /proc/x");
  EXPECT_EQ(err(actor, "move", {"/x", "/proc/x"}), "Path is read-only: /proc/x");
  EXPECT_NE(err(actor, "readFile", {"/missing"}).find("ENOENT"), std::string::npos);
  EXPECT_NE(err(actor, "writeFile", {"/no/parent", "x"}).find("ENOENT"), std::string::npos);
  EXPECT_NE(err(actor, "readdir", {"/missing"}).find("ENOENT"), std::string::npos);
  EXPECT_TRUE(err(actor, "writeFile", {"/f", 5}).ends_with("data did not match any variant of untagged enum WriteFileContent"));
  EXPECT_EQ(err(actor, "processTree", json::array()), "korvane action not implemented yet: processTree");
  // Action names are case-sensitive: "stat" exists, "Stat" does not.
  EXPECT_EQ(err(actor, "Stat", {"/"}), "korvane action not implemented yet: Stat");
  // Every failure but the unknown names is logged.
  std::size_t failed = 0;
  for (const auto& l : actor.records().logs) failed += l.text.starts_with("korvane action failed: ");
  // The eight calls from stat to the second writeFile are counted; processTree and Stat are the
  // unknown names left out.
  EXPECT_EQ(failed, 8u);
}

TEST_F(Road, MalformedPayloadsAfterTheVmIsUp) {
  auto& actor = start();
  // Pushed directly rather than through call(), which would encode a well-formed payload.
  actor.push_event(BRELT_EVENT_ACTION, 1, Bytes{3, 0, 0});
  actor.push_event(BRELT_EVENT_ACTION, 2, Bytes{10, 0, 0, 0, 'a', 'b'});
  for (std::uint64_t id : {1, 2}) {
    auto r = actor.wait_reply(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "malformed action event payload");
  }
  // No valid action was sent, yet the VM booted: a malformed action is refused without undoing the
  // boot or causing another one.
  EXPECT_EQ(names(actor.records()), (std::vector<std::string>{"vmBooted"}));
}

TEST_F(Road, PreviewsNeverStartAVm) {
  auto& actor = start();
  actor.push_event(BRELT_EVENT_HTTP, 1, http_request_record("GET", "/preview/t/x?y=1", {}, ""));
  auto r = actor.wait_reply(1);
  // The 404 is a successful reply that carries an HTTP response, not an action error.
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(read_http_reply(r->bytes)->status, 404u);
  EXPECT_TRUE(actor.records().broadcasts.empty());
  // Brings the VM up, so that the next request shows an unknown token is refused with a VM running
  // too.
  ok(actor, "exists", {"/"});
  actor.push_event(BRELT_EVENT_HTTP, 2, http_request_record("GET", "/preview/unknown/", {}, ""));
  EXPECT_EQ(read_http_reply(actor.wait_reply(2)->bytes)->status, 404u);
}

TEST_F(Road, SleepAndDestroyShutDownAndTheNextActionBootsAgain) {
  auto& actor = start();
  // No VM exists yet, so this sleep is answered without a vmShutdown. That is why the list below
  // starts with vmBooted and holds two pairs, not three shutdowns.
  actor.push_event(BRELT_EVENT_SLEEP, 1);
  EXPECT_TRUE(actor.wait_reply(1)->ok);
  ok(actor, "exists", {"/"});
  actor.push_event(BRELT_EVENT_DESTROY, 2);
  EXPECT_TRUE(actor.wait_reply(2)->ok);
  ok(actor, "exists", {"/"});
  actor.push_event(BRELT_EVENT_SLEEP, 3);
  EXPECT_TRUE(actor.wait_reply(3)->ok);
  EXPECT_EQ(names(actor.records()),
            (std::vector<std::string>{"vmBooted", "vmShutdown", "vmBooted", "vmShutdown"}));
  // Index 1 is the first vmShutdown, the one caused by the destroy event.
  EXPECT_EQ(payload_json(actor.records().broadcasts[1].payload), json::parse(R"([{"reason":"destroy"}])"));
}

// The VM's root lives in the actor's database: files outlive the VM, and
// the dev host itself.
TEST_F(Road, FilesPersistAcrossSleepDestroyAndHostRestart) {
  {
    // The block keeps this reference from being used after close_host, which ends the actor it
    // refers to.
    auto& actor = start();
    ok(actor, "mkdir", {"/work"});
    ok(actor, "writeFile", {"/work/notes.md", "before sleep"});
    actor.push_event(BRELT_EVENT_SLEEP, 1);
    ASSERT_TRUE(actor.wait_reply(1));
    // The sleep ended the first VM, so this read boots a second one and has to find the text
    // "before sleep" in the database.
    EXPECT_EQ(ok(actor, "readFile", {"/work/notes.md"}), json::array({"$Uint8Array", "YmVmb3JlIHNsZWVw"}));
    ok(actor, "writeFile", {"/work/second", "2"});
    actor.push_event(BRELT_EVENT_DESTROY, 2);
    ASSERT_TRUE(actor.wait_reply(2));
    // Destroy ends the VM but leaves the files in place, including the one written after the
    // sleep.
    EXPECT_EQ(ok(actor, "readdir", {"/work"}), json::parse(R"(["notes.md","second"])"));
  }
  // close_host keeps data_dir_, which only SetUp and TearDown remove. The new host and an actor
  // with the same id a1 therefore open the same database.
  close_host();
  open_host();
  auto& again = start();
  EXPECT_EQ(ok(again, "readFile", {"/work/notes.md"}), json::array({"$Uint8Array", "YmVmb3JlIHNsZWVw"}));
  EXPECT_EQ(ok(again, "stat", {"/work/second"})["size"], 1);
  // Another actor has a root of its own.
  auto& other = start("a2");
  EXPECT_EQ(ok(other, "exists", {"/work"}), false);
}

TEST_F(Road, BringUpFailureIsReportedAndRetried) {
  // SetUp already opened a host with the working sidecar, so it is closed before one with a bad
  // path takes its place.
  close_host();
  open_host("/nonexistent/korvane-sidecar");
  auto& actor = start();
  // The second round shows that a failed bring-up does not finish the actor: it answers the next
  // action with the same kind of error and logs that text again.
  for (int i = 0; i < 2; ++i) {
    auto text = err(actor, "exists", {"/"});
    EXPECT_TRUE(text.starts_with("korvane vm bring-up failed: ")) << text;
    EXPECT_EQ(actor.records().logs.back().text, text);
  }
  EXPECT_TRUE(actor.records().broadcasts.empty());
}

}  // namespace
}  // namespace korvane::devhost
