// The main road through the real plug-in: the dev host sends actions, the
// worker brings a VM up on the dev sidecar, the file actions reach the guest
// and come back; bring-up failures, malformed payloads and previews without
// a VM. Every test ends with the host's reference and ownership checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/block_on.hpp"
#include "actor_db.hpp"
#include "actor_fixture.hpp"

namespace korvane::devhost {
namespace {

using korvane::testing::eventually;

class ActionsEndToEnd : public ActorTest {};

// The reply form of a file that was written as "hi": a type tag followed by the bytes as base64
// text.
const json bytes_hi = json::array({"$Uint8Array", "aGk="});

// The live dev sidecars this process started.
std::vector<pid_t> own_sidecars() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Names in /proc that are not numbers, such as "self", convert to 0 and are skipped. A process
    // that vanishes during the scan sets ec instead of throwing, and the empty path that comes
    // back does not match.
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    std::error_code ec;
    if (pid <= 0 || std::filesystem::read_symlink(entry.path() / "exe", ec) != KORVANE_DEV_SIDECAR_PATH) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const auto after = line.rfind(')');
    if (after == std::string::npos) continue;
    // The command name may itself hold spaces or parentheses, so fields are counted from the last
    // ')'; two characters on, past the space, stands the state. "42 (a) b) S 7" gives state S and
    // parent 7.
    std::istringstream rest(line.substr(after + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The parent check leaves out sidecars of other test runs on the same machine. A killed child
    // that has not been waited for stays in /proc in state Z and does not count as live.
    if (ppid == ::getpid() && state != 'Z') out.push_back(pid);
  }
  return out;
}

TEST_F(ActionsEndToEnd, FileActionsReachTheGuestAndComeBack) {
  auto& actor = start();
  // No VM exists yet: this first action brings one up, so its reply must come with exactly one
  // vmBooted on record.
  EXPECT_TRUE(ok(actor, "writeFile", {"/hello.txt", "hi"}).is_null());
  EXPECT_EQ(names(actor.records()), (std::vector<std::string>{"vmBooted"}));
  EXPECT_EQ(ok(actor, "readFile", {"/hello.txt"}), bytes_hi);
  EXPECT_EQ(ok(actor, "exists", {"/hello.txt"}), true);
  EXPECT_EQ(ok(actor, "exists", {"/nope"}), false);
  auto st = ok(actor, "stat", {"/hello.txt"});
  EXPECT_EQ(st["size"], 2);
  EXPECT_EQ(st["isDirectory"], false);

  EXPECT_TRUE(ok(actor, "mkdir", {"/a/b"}).is_null());
  // The same call again must succeed too: mkdir makes missing parents and accepts a directory that
  // is already there.
  EXPECT_TRUE(ok(actor, "mkdir", {"/a/b"}).is_null());
  EXPECT_TRUE(ok(actor, "writeFile", {"/a/b/c", json::array({"$Uint8Array", "AAEC"})}).is_null());
  EXPECT_EQ(ok(actor, "readdir", {"/a"}), json::array({"b"}));
  EXPECT_EQ(ok(actor, "readdirEntries", {"/a"}),
            json::parse(R"([{"name":"b","isDirectory":true,"isSymbolicLink":false}])"));
  // A missing directory is a null answer here, while plain readdir reports ENOENT for it, as the
  // error test below expects.
  EXPECT_TRUE(ok(actor, "readdirEntries", {"/missing"}).is_null());
  auto all = ok(actor, "readdirRecursive", {"/a"});
  ASSERT_TRUE(all.is_array());
  // The listing holds /a/b and /a/b/c but not the starting directory, hence 2.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_NE(all.dump().find(R"("path":"/a/b/c")"), std::string::npos) << all.dump();

  EXPECT_TRUE(ok(actor, "move", {"/a/b/c", "/a/d"}).is_null());
  // The action takes one argument that is itself a list, so the paths sit one array deeper. After
  // the move /a/b/c is gone, and its failure must stay in its own entry without failing the batch.
  auto read = ok(actor, "readFiles", json::array({json::array({"/a/d", "/a/b/c"})}));
  EXPECT_EQ(read[0], json::parse(R"({"path":"/a/d","content":["$Uint8Array","AAEC"]})"));
  EXPECT_EQ(read[1].size(), 2u);
  EXPECT_NE(read[1].value("error", "").find("ENOENT"), std::string::npos) << read.dump();
  // One argument again, a list of path and content pairs. The refused first write must not stop
  // the second, which also makes the missing parents /n and /n/e; a single writeFile without its
  // parent fails with ENOENT.
  auto batch = ok(actor, "writeFiles", json::array({json::array({json::array({"/etc/korvane/x", "1"}), json::array({"/n/e/w", "2"})})}));
  EXPECT_EQ(batch, json::parse(R"([{"path":"/etc/korvane/x","success":false,"error":"Path is read-only: /etc/korvane/x"},)"
                               R"({"path":"/n/e/w","success":true}])"));
  EXPECT_TRUE(ok(actor, "deleteFile", {"/a/d"}).is_null());
  EXPECT_EQ(ok(actor, "exists", {"/a/d"}), false);
  // The one mount comes from the fixture's factory configuration, which names neither a config nor
  // a read-only flag; the listing fills them in as null and false.
  EXPECT_EQ(ok(actor, "listMounts", json::array()),
            json::parse(R"([{"path":"/data","kind":"host_dir","config":null,"readOnly":false}])"));
}

TEST_F(ActionsEndToEnd, FileActionErrors) {
  auto& actor = start();
  EXPECT_EQ(err(actor, "stat", {"relative"}), "Path must be absolute: relative");
  EXPECT_EQ(err(actor, "readFile", {"/a//b"}), "Path must be normalized: /a//b");
  EXPECT_EQ(err(actor, "mkdir", {"/proc/x"}), "Path is read-only: /proc/x");
  EXPECT_EQ(err(actor, "move", {"/x", "/proc/x"}), "Path is read-only: /proc/x");
  EXPECT_NE(err(actor, "readFile", {"/missing"}).find("ENOENT"), std::string::npos);
  EXPECT_NE(err(actor, "writeFile", {"/no/parent", "x"}).find("ENOENT"), std::string::npos);
  EXPECT_NE(err(actor, "readdir", {"/missing"}).find("ENOENT"), std::string::npos);
  EXPECT_TRUE(err(actor, "writeFile", {"/f", 5}).ends_with("data did not match any variant of untagged enum WriteFileContent"));
  // Action names are case-sensitive: "stat" is served above, "Stat" is unknown.
  EXPECT_EQ(err(actor, "Stat", {"/"}), "korvane action not implemented yet: Stat");
  // Every failure but the unknown names is logged.
  std::size_t failed = 0;
  for (const auto& l : actor.records().logs) failed += l.text.starts_with("korvane action failed: ");
  // Nine calls fail above. The eight with a bad path or bad content are logged with this prefix;
  // the unknown name is not.
  EXPECT_EQ(failed, 8u);
}

TEST_F(ActionsEndToEnd, PathsWithNulBytesOrOverLinuxLimitsAreRefused) {
  using namespace std::string_literals;
  auto& actor = start();
  ok(actor, "mkdir", {"/etc"});
  // The s suffix keeps the bytes after the NUL, where a plain literal would end at it. A path cut
  // at the NUL would read "/etc/korvane", so the refusal has to quote the whole string.
  EXPECT_EQ(err(actor, "writeFile", {"/etc/korvane\0x"s, "x"}), "Path must be normalized: /etc/korvane\0x"s);
  EXPECT_EQ(err(actor, "writeFile", {"/proc\0"s, "x"}), "Path must be normalized: /proc\0"s);
  // Still empty, so the refused write left nothing behind under a shortened name.
  EXPECT_EQ(ok(actor, "readdir", {"/etc"}), json::array());

  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "/a";
  const auto refused = err(actor, "mkdir", {deep});
  // 10000 times "/a" makes a path of 20000 bytes. Comparing inside EXPECT_TRUE and printing 80
  // characters keeps that text out of a failure message.
  EXPECT_TRUE(refused == "kernel error [ENAMETOOLONG]: file name too long: " + deep) << refused.substr(0, 80);
  // The longest path there is is served.
  const std::string name(255, 'n');
  std::string longest;
  // Sixteen rounds of a slash and a 255-byte name give 16 * 256 = 4096 bytes, with every name at
  // Linux's limit for one component.
  for (int i = 0; i < 16; ++i) longest += "/" + name;
  ok(actor, "mkdir", {longest});
  EXPECT_EQ(ok(actor, "exists", {longest}), true);
}

TEST_F(ActionsEndToEnd, AVmWhoseSidecarDiedIsReplacedByAFreshOne) {
  auto& actor = start();
  ok(actor, "writeFile", {"/kept", "hi"});
  const auto first = own_sidecars();
  ASSERT_EQ(first.size(), 1u);
  // SIGKILL cannot be caught, so the sidecar gets no chance to say goodbye and the actor has to
  // find out from the broken connection.
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);

  // The job that meets the dead connection may fail with its own error; the
  // ones after it are served by a new VM on a new sidecar.
  auto answer = call(actor, "readFile", {"/kept"});
  if (!answer.ok) {
    EXPECT_NE(answer.text.find("sidecar"), std::string::npos) << answer.text;
    answer = call(actor, "readFile", {"/kept"});
  }
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value, bytes_hi);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok(actor, "readFile", {"/kept"}), bytes_hi);
  const auto records = actor.records();
  EXPECT_EQ(names(records), (std::vector<std::string>{"vmBooted", "vmShutdown", "vmBooted"}));
  // A failed EXPECT above does not end the test, so the size is checked before the second
  // broadcast is indexed. A shutdown forced by a dead sidecar gives "error" as its reason.
  if (records.broadcasts.size() > 1) {
    EXPECT_EQ(payload_json(records.broadcasts[1].payload), json::parse(R"([{"reason":"error"}])"));
  }
  const auto second = own_sidecars();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
}

// An instance cancelled while its VM comes up (the sidecar never reports it
// ready) still tears the bring-up down before it reports its end: every
// host context copy released, the pooled sidecar gone.
TEST_F(ActionsEndToEnd, CancellingWhileTheVmComesUpTearsItDownBeforeTheExitReport) {
  const auto launcher = data_dir_.parent_path() / (data_dir_.filename().string() + "-no-ready.sh");
  {
    // The inner block closes the script before it is run: the text must be flushed, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream script(launcher);
    // exec replaces the shell with the sidecar under the same pid and parent. own_sidecars, which
    // matches on executable and parent, would otherwise see the sidecar as a grandchild and miss
    // it.
    script << "#!/bin/sh\nKORVANE_DEV_SIDECAR_NO_READY=1 exec '" << KORVANE_DEV_SIDECAR_PATH << "' \"$@\"\n";
  }
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  for (const bool grace : {false, true}) {
    SCOPED_TRACE(grace ? "grace deadline" : "cancel");
    close_host();
    open_host(launcher.string());
    // The data directory is kept between the two passes, so each uses an actor id of its own and
    // starts without state from the other.
    auto& actor = start(grace ? "g1" : "c1");
    const auto id = next_id_++;
    // Pushed directly because ok() would block waiting for the reply, and the test has to act
    // while the bring-up is still pending.
    actor.push_action(id, "exists", *action_args(json::array({"/"})));
    ASSERT_TRUE(eventually([] { return own_sidecars().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // well inside the 10 s wait for ready
    grace ? actor.grace_deadline() : actor.cancel();
    ASSERT_TRUE(actor.wait_exit());
    const auto at_exit = actor.records();
    // The records are copied right after the exit report, so a context copy released later than
    // that would show up here as a mismatch.
    EXPECT_EQ(at_exit.retains, at_exit.releases);
    // The interrupted action is still answered, exactly once, and as the VM never became ready
    // there is no vmBooted and no vmShutdown.
    EXPECT_EQ(at_exit.replies.size(), 1u);
    EXPECT_TRUE(at_exit.broadcasts.empty());
    EXPECT_TRUE(eventually([] { return own_sidecars().empty(); }, std::chrono::seconds(5)));
  }
  std::filesystem::remove(launcher);
}

// Cancelled in the middle of a long mkdir, with a destroy queued behind it
// and root file calls in flight: the exit report still comes last.
TEST_F(ActionsEndToEnd, CancellingDuringASlowMkdirReleasesEveryCopyBeforeTheExitReport) {
  auto& actor = start();
  // Brings the VM up first, so that the cancel below meets the mkdir and not a bring-up.
  ok(actor, "exists", {"/"});
  std::string most;  // 2048 names: thousands of root file calls
  while (most.size() < 4096) most += "/a";
  actor.push_action(1, "mkdir", *action_args(json::array({most})));
  // Waits until the mkdir is demonstrably under way; a cancel sent earlier could arrive before it
  // had begun.
  ASSERT_TRUE(eventually([&] { return actor.records().calls.size() > 400; }));
  actor.push_event(BRELT_EVENT_DESTROY, 2);
  // Leaves time for the destroy to be queued behind the running mkdir before the cancel arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  actor.cancel();
  ASSERT_TRUE(actor.wait_exit());
  const auto at_exit = actor.records();
  EXPECT_EQ(at_exit.retains, at_exit.releases);
  EXPECT_EQ(at_exit.replies.size(), 3u);  // exists, the ended mkdir, the destroy
  EXPECT_TRUE(eventually([] { return own_sidecars().empty(); }, std::chrono::seconds(5)));
}

TEST_F(ActionsEndToEnd, MalformedPayloadsAfterTheVmIsUp) {
  auto& actor = start();
  // Sent as raw events because call() encodes its arguments properly. Ids 1 and 2 cannot clash
  // with the fixture's own, which count up from 100.
  actor.push_event(BRELT_EVENT_ACTION, 1, Bytes{3, 0, 0});
  actor.push_event(BRELT_EVENT_ACTION, 2, Bytes{10, 0, 0, 0, 'a', 'b'});
  for (std::uint64_t id : {1, 2}) {
    auto r = actor.wait_reply(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "malformed action event payload");
  }
  // No valid action was sent, yet one VM came up: bring-up does not depend on a readable payload,
  // and the second event found the VM already there.
  EXPECT_EQ(names(actor.records()), (std::vector<std::string>{"vmBooted"}));
}

TEST_F(ActionsEndToEnd, PreviewsNeverStartAVm) {
  auto& actor = start();
  actor.push_event(BRELT_EVENT_HTTP, 1, http_request_record("GET", "/preview/t/x?y=1", {}, ""));
  auto r = actor.wait_reply(1);
  // An HTTP 404 travels inside a successful reply; ok says that the event was handled, not that
  // the page was found.
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(read_http_reply(r->bytes)->status, 404u);
  EXPECT_TRUE(actor.records().broadcasts.empty());
  ok(actor, "exists", {"/"});
  actor.push_event(BRELT_EVENT_HTTP, 2, http_request_record("GET", "/preview/unknown/", {}, ""));
  EXPECT_EQ(read_http_reply(actor.wait_reply(2)->bytes)->status, 404u);
}

// A one-shot HTTP server on a loopback port, standing in for a server the
// guest runs: it answers with the request line it received.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at zero, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client that connects early waits in
    // the backlog instead of being refused.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Taken when the destructor shuts the socket down before a client has connected.
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // One read may return just part of the request, so reading goes on to the blank line that
      // ends the headers, or until the peer closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto line = req.substr(0, req.find("\r\n"));
      // Status 201 and the echoed request line cannot be mistaken for the plug-in's own 404, so
      // they show that the request really came through.
      const std::string resp = "HTTP/1.1 201 Created\r\nX-Seen: " + line +
                               "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join has to come after the shutdown, which wakes a thread still blocked in accept;
    // joining first would hang whenever no request had arrived.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ActionsEndToEnd, PreviewTokensAreLookedUpByDigestAndForwardedWithTheQuery) {
  OneShotServer guest;
  // The port is known once the server listens, and the exemption is part of the factory's
  // configuration, so the host opened by SetUp is replaced by one that may reach it.
  reopen_exempting({guest.port()});
  auto& actor = start();
  ok(actor, "exists", {"/"});
  // The database file is named after the actor id, here the default "a1".
  auto db = ActorDb::open(data_dir_ / "a1.sqlite3");
  ASSERT_TRUE(db) << db.error();
  // SHA-256 of "abc" (live) and of "" (expired); "plain" is stored as it stands.
  ASSERT_TRUE((*db)->exec("INSERT INTO korvane_preview_tokens (token, port, created_at, expires_at) VALUES "
                          "('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', " +
                          std::to_string(guest.port()) + ", 0, 9223372036854775807), "
                          "('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 1, 0, 1), "
                          "('plain', 1, 0, 9223372036854775807)"));
  auto preview = [&](std::uint64_t id, std::string uri) {
    actor.push_event(BRELT_EVENT_HTTP, id, http_request_record("GET", uri, {{"Accept", "*/*"}}, ""));
    auto r = actor.wait_reply(id);
    EXPECT_TRUE(r && r->ok);
    // A missing reply has already failed the expectation above; the empty HttpReply lets the test
    // go on without dereferencing nothing.
    return r ? *read_http_reply(r->bytes) : HttpReply{};
  };
  auto got = preview(1, "/preview/abc/hello/world?x=1&y=2");
  EXPECT_EQ(got.status, 201u);
  // The "/preview/abc" prefix is removed and the rest, query included, is passed on unchanged.
  // Header names are looked up in lower case although the server wrote "X-Seen".
  EXPECT_EQ(got.headers["x-seen"], "GET /hello/world?x=1&y=2 HTTP/1.1");
  EXPECT_EQ(got.body, "hello");
  // This row has not expired, but the token in the URL is hashed before the lookup, so a row
  // stored under the plain text is not found.
  EXPECT_EQ(preview(2, "/preview/plain/").status, 404u);
  EXPECT_EQ(preview(3, "/preview/").status, 404u);  // the empty token, expired: its row goes
  auto left = (*db)->query("SELECT count(*) AS n FROM korvane_preview_tokens", {{0x80}});
  ASSERT_TRUE(left);
  // Three rows were inserted and the expired one was deleted when its token was used, which leaves
  // 2.
  EXPECT_EQ(payload_json(*left), json::parse(R"([{"n":2}])"));
  actor.push_event(BRELT_EVENT_SLEEP, 4);
  ASSERT_TRUE(actor.wait_reply(4));
  EXPECT_EQ(preview(5, "/preview/abc/").status, 404u);  // no VM: not forwarded
}

TEST_F(ActionsEndToEnd, SleepAndDestroyShutDownAndTheNextActionBootsAgain) {
  auto& actor = start();
  actor.push_event(BRELT_EVENT_SLEEP, 1);
  // There is no VM to put to sleep yet: the event still succeeds and adds no vmShutdown, so the
  // list below starts with vmBooted.
  EXPECT_TRUE(actor.wait_reply(1)->ok);
  ok(actor, "exists", {"/"});
  actor.push_event(BRELT_EVENT_DESTROY, 2);
  EXPECT_TRUE(actor.wait_reply(2)->ok);
  ok(actor, "exists", {"/"});
  actor.push_event(BRELT_EVENT_SLEEP, 3);
  EXPECT_TRUE(actor.wait_reply(3)->ok);
  EXPECT_EQ(names(actor.records()),
            (std::vector<std::string>{"vmBooted", "vmShutdown", "vmBooted", "vmShutdown"}));
  // Index 1 is the shutdown caused by the destroy event, the one between the two boots.
  EXPECT_EQ(payload_json(actor.records().broadcasts[1].payload), json::parse(R"([{"reason":"destroy"}])"));
}

// The VM's root lives in the actor's database: files outlive the VM, and
// the dev host itself.
TEST_F(ActionsEndToEnd, FilesPersistAcrossSleepDestroyAndHostRestart) {
  {
    // The block ends the use of this actor before close_host destroys the host that owns it.
    auto& actor = start();
    ok(actor, "mkdir", {"/work"});
    ok(actor, "writeFile", {"/work/notes.md", "before sleep"});
    actor.push_event(BRELT_EVENT_SLEEP, 1);
    ASSERT_TRUE(actor.wait_reply(1));
    EXPECT_EQ(ok(actor, "readFile", {"/work/notes.md"}), json::array({"$Uint8Array", "YmVmb3JlIHNsZWVw"}));
    ok(actor, "writeFile", {"/work/second", "2"});
    actor.push_event(BRELT_EVENT_DESTROY, 2);
    ASSERT_TRUE(actor.wait_reply(2));
    // Destroy ends the VM but not the files: the one from before the sleep and the one written
    // after it are both listed.
    EXPECT_EQ(ok(actor, "readdir", {"/work"}), json::parse(R"(["notes.md","second"])"));
  }
  close_host();
  // The data directory survives this, as it is removed in SetUp and TearDown and not when a host
  // closes, so "a1" finds its database again.
  open_host();
  auto& again = start();
  EXPECT_EQ(ok(again, "readFile", {"/work/notes.md"}), json::array({"$Uint8Array", "YmVmb3JlIHNsZWVw"}));
  EXPECT_EQ(ok(again, "stat", {"/work/second"})["size"], 1);
  // Another actor has a root of its own.
  auto& other = start("a2");
  EXPECT_EQ(ok(other, "exists", {"/work"}), false);
}

TEST_F(ActionsEndToEnd, BringUpFailureIsReportedAndRetried) {
  close_host();
  // The factory is still created with a path that does not exist; the failure surfaces when an
  // action needs the VM.
  open_host("/nonexistent/korvane-sidecar");
  auto& actor = start();
  // The second pass shows that a failed bring-up does not end the actor: the next action gets a
  // bring-up error of its own.
  for (int i = 0; i < 2; ++i) {
    auto text = err(actor, "exists", {"/"});
    EXPECT_TRUE(text.starts_with("korvane vm bring-up failed: ")) << text;
    // The last log line is the reply text itself, without the "korvane action failed: " prefix
    // that failed actions get.
    EXPECT_EQ(actor.records().logs.back().text, text);
  }
  EXPECT_TRUE(actor.records().broadcasts.empty());
}

}  // namespace
}  // namespace korvane::devhost
