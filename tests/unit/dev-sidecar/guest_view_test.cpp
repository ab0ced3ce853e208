// A host-served root as file actions and guest processes see it: one tree.
// What the sandbox supplies (/usr and its links, its mount points) is read
// from the sandbox and refuses changes; the image's directories exist from
// the start; /tmp is the store's; the agent starts where its session says.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "acp-protocol/acp_messages.hpp"
#include "support/dev_sidecar_driver.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar::testing {
namespace {

using namespace protocol;
using Op = GuestFilesystemOperation;

class GuestView : public ::testing::Test {
 protected:
  DevSidecar sidecar;
  OwnershipScope vm = sidecar.open_vm(/*bridge_root=*/true);

  ResponsePayload call(Op op, std::string path, const std::function<void(GuestFilesystemCallRequest&)>& fill = {}) {
    GuestFilesystemCallRequest r{};
    r.operation = op;
    r.path = std::move(path);
    if (fill) fill(r);
    return sidecar.request(r, vm);
  }
  // "" for a call that succeeds, else its code.
  std::string code(Op op, std::string path, const std::function<void(GuestFilesystemCallRequest&)>& fill = {}) {
    auto answer = call(op, std::move(path), fill);
    auto* rejected = std::get_if<RejectedResponse>(&answer);
    return rejected ? rejected->code : std::string();
  }
  GuestFilesystemResultResponse ok(Op op, std::string path,
                                   const std::function<void(GuestFilesystemCallRequest&)>& fill = {}) {
    auto answer = call(op, path, fill);
    auto* result = std::get_if<GuestFilesystemResultResponse>(&answer);
    EXPECT_NE(result, nullptr) << path << ": " << debug_string(answer);
    return result ? *result : GuestFilesystemResultResponse{};
  }
  static std::function<void(GuestFilesystemCallRequest&)> text(std::string content) {
    return [content](GuestFilesystemCallRequest& r) {
      r.content = content;
      r.encoding = ContentEncoding::Utf8;
    };
  }
  std::string read(const std::string& path) {
    auto r = ok(Op::ReadFile, path);
    if (r.encoding != ContentEncoding::Base64) return r.content.value_or("");
    auto bytes = util::base64_decode(r.content.value_or(""));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
  }
  std::vector<std::string> listed(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : ok(Op::ReadDir, dir).entries.value_or(std::vector<GuestDirEntry>{})) names.push_back(e.name);
    return names;
  }
  std::vector<std::string> guest_listed(const std::string& dir) {
    auto run = sidecar.exec(vm, "ls", {"-A", dir});
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(GuestView, WhatAFileActionDoesTheGuestSeesAndTheSandboxsOwnIsReadOnly) {
  // A fresh actor: the image's directories are there before anything ran.
  EXPECT_TRUE(ok(Op::Stat, "/workspace").stat->is_directory);
  EXPECT_TRUE(ok(Op::Exists, "/root").exists.value_or(false));
  ok(Op::WriteFile, "/workspace/index.html", text("<h1>\n"));
  ok(Op::WriteFile, "/root/.profile", text("profile\n"));
  ok(Op::WriteFile, "/tmp/t.txt", text("t\n"));
  ok(Op::Mkdir, "/workspace", [](auto& r) { r.recursive = true; });
  struct Refused {
    Op op;
    std::string path, code;
    std::function<void(GuestFilesystemCallRequest&)> fill{};
  };
  const std::vector<Refused> refused = {
      {Op::WriteFile, "/usr/foo", "EROFS", text("x")},
      {Op::WriteFile, "/bin/foo", "EROFS", text("x")},  // through the link into /usr
      {Op::Mkdir, "/usr/local/new", "EROFS"},
      {Op::WriteFile, "/proc/x", "EROFS", text("x")},
      {Op::Remove, "/usr/bin/env", "EROFS"},
      {Op::Remove, "/usr", "EBUSY"},
      {Op::Chmod, "/usr/bin/env", "EROFS", [](auto& r) { r.mode = 0777; }},
      {Op::Rename, "/workspace/index.html", "EROFS", [](auto& r) { r.destination_path = "/usr/index.html"; }},
      {Op::Mkdir, "/workspace", "EEXIST"},
      {Op::WriteFile, "/root", "EISDIR", text("x")},
  };
  for (const auto& c : refused) EXPECT_EQ(code(c.op, c.path, c.fill), c.code) << c.path;
  // Nothing of the sandbox's was stored, only what the actor made.
  EXPECT_EQ(sidecar.store.top_names(), (std::vector<std::string>{"root", "tmp", "workspace"}));

  auto run = sidecar.exec(vm, "sh", {"-c", R"(
    cat /workspace/index.html /root/.profile /tmp/t.txt
    test -e /usr/foo || echo no /usr/foo
    { echo > /usr/foo; } 2>&1 | grep -c 'Read-only file system')"});
  EXPECT_EQ(run.out, "<h1>\nprofile\nt\nno /usr/foo\n1\n") << run.err;
}

TEST_F(GuestView, WhatTheGuestDoesAndHasTheFileActionsSee) {
  auto run = sidecar.exec(vm, "sh", {"-c", "echo g > /tmp/g && mkdir /workspace/site && echo i > /workspace/site/i"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(read("/tmp/g"), "g\n");
  EXPECT_EQ(listed("/workspace"), std::vector<std::string>{"site"});
  EXPECT_EQ(read("/workspace/site/i"), "i\n");

  // Each listing is the guest's own, whoever serves what is in it.
  for (std::string dir : {"/", "/usr", "/bin", "/tmp", "/etc", "/workspace", "/root"})
    EXPECT_EQ(listed(dir), guest_listed(dir)) << dir;

  // The sandbox's files read as the guest reads them, links and all.
  run = sidecar.exec(vm, "sh", {"-c", "wc -c < /bin/sh; readlink /bin; stat -L -c %f /usr/bin"});
  std::istringstream out(run.out);
  std::string size, link, mode;
  out >> size >> link >> mode;
  EXPECT_EQ(std::to_string(read("/bin/sh").size()), size);
  EXPECT_EQ(ok(Op::ReadLink, "/bin").target, link);
  EXPECT_EQ(ok(Op::Realpath, "/bin/sh").target.value_or("").substr(0, 9), "/usr/bin/");
  const auto st = ok(Op::Stat, "/usr/bin").stat.value_or(GuestFilesystemStat{});
  EXPECT_EQ(std::stoul(mode, nullptr, 16), st.mode);

  // A copy out of the sandbox's files is the store's.
  ok(Op::Copy, "/usr/bin/env", [](auto& r) { r.destination_path = "/workspace/env"; });
  run = sidecar.exec(vm, "sh", {"-c", "cmp /usr/bin/env /workspace/env && echo same"});
  EXPECT_EQ(run.out, "same\n") << run.err;
  // A recursive listing of the root stops at the sandbox's mounts.
  auto all = ok(Op::ReadDirRecursive, "/").entries.value_or(std::vector<GuestDirEntry>{});
  EXPECT_FALSE(std::ranges::any_of(all, [](const auto& e) { return e.path.starts_with("/usr/"); }));
  EXPECT_TRUE(std::ranges::any_of(all, [](const auto& e) { return e.path == "/workspace/site/i"; }));
}

// The dev agent starts in its session's directory, as the guest has it;
// one the VM lacks leaves it in the root.
TEST_F(GuestView, TheAgentStartsInItsSessionsDirectory) {
  ok(Op::Mkdir, "/work/proj", [](auto& r) { r.recursive = true; });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/work/proj", "/work/proj"}, {"/workspace", "/workspace"}, {"/no/such", "/"}};
  for (const auto& [cwd, where] : cases) {
    acp::AcpCreateSessionRequest create;
    create.agent_type = "echo";
    create.cwd = cwd;
    create.client_capabilities = "{}";
    create.mcp_servers = "[]";
    auto answer = sidecar.request(*acp::to_envelope(acp::AcpRequest{create}), vm);
    auto* envelope = std::get_if<ExtEnvelope>(&answer);
    ASSERT_NE(envelope, nullptr) << debug_string(answer);
    auto created = acp::deserialize<acp::AcpResponse>(envelope->payload);
    ASSERT_TRUE(created && std::holds_alternative<acp::AcpSessionCreatedResponse>(*created)) << cwd;
    const auto pid = std::get<acp::AcpSessionCreatedResponse>(*created).pid.value_or(0);
    auto snapshot = std::get<ProcessSnapshotResponse>(sidecar.request(GetProcessSnapshot{}, vm));
    auto agent = std::ranges::find_if(snapshot.processes, [&](const auto& e) { return e.pid == pid; });
    ASSERT_NE(agent, snapshot.processes.end()) << cwd;
    EXPECT_EQ(agent->cwd, where) << cwd;
  }
}

// A VM's own directory: a FIFO its guest made holds up no file call, so the
// sidecar goes on serving every VM.
TEST(GuestDirectory, AGuestsFifoHoldsUpNoFileCall) {
  DevSidecar sidecar;
  auto vm = sidecar.open_vm();
  auto run = sidecar.exec(vm, "mkfifo", {"/workspace/p"});
  ASSERT_EQ(run.code, 0) << run.err;
  GuestFilesystemCallRequest r{};
  r.operation = Op::ReadFile;
  r.path = "/workspace/p";
  auto read = sidecar.request(r, vm, 5s);
  EXPECT_EQ(std::get<GuestFilesystemResultResponse>(read).content, "");  // no writer: its end at once
  r.operation = Op::WriteFile;
  r.content = "x";
  auto write = sidecar.request(r, vm, 5s);
  EXPECT_EQ(std::get<RejectedResponse>(write).code, "ENXIO");  // no reader
}

}  // namespace
}  // namespace korvane::devsidecar::testing
