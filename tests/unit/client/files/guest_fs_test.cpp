// Guest file calls: the path rules, the calls against a dev sidecar VM, and
// the dev sidecar keeping every path beneath the VM's directory.
#include "fixture.hpp"

#include <fstream>

#include "client/core/failure.hpp"
#include "util/base64.hpp"

namespace korvane::client::testing {
namespace {

using protocol::GuestFilesystemOperation;

// Copies by length, so zero bytes are kept.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(GuestPaths, SafeAndWritable) {
  struct Case {
    std::string path;
    std::string safe;      // "" when accepted, else the message
    bool writable = true;  // when safe
  };
  // One trailing slash is accepted, a second one is an empty component and refused. The read-only
  // prefixes match whole components: "/proc/1/status" is covered, "/procfs" and "/etc/korvanes"
  // are not.
  const std::vector<Case> cases = {
      {"/", ""},
      {"/a/b", ""},
      {"/a/b/", ""},
      {"/procfs", ""},
      {"/etc", ""},
      {"/etc/korvanes", ""},
      {"/proc", "", false},
      {"/proc/1/status", "", false},
      {"/etc/korvane", "", false},
      {"/etc/korvane/x", "", false},
      {"", "Path must be absolute: "},
      {"a/b", "Path must be absolute: a/b"},
      {"//", "Path must be normalized: //"},
      {"/a//b", "Path must be normalized: /a//b"},
      {"/a/./b", "Path must be normalized: /a/./b"},
      {"/a/../b", "Path must be normalized: /a/../b"},
      {"/..", "Path must be normalized: /.."},
      {"/a/b//", "Path must be normalized: /a/b//"},
      {"/a/b/.", "Path must be normalized: /a/b/."},
  };
  for (const auto& c : cases) {
    auto safe = Korvane::assert_safe_absolute_path(c.path);
    EXPECT_EQ(safe ? "" : safe.error().message(), c.safe) << c.path;
    // Only paths accepted as safe have a meaningful `writable` value in this table; the refused
    // list further down checks both functions.
    if (!c.safe.empty()) continue;
    auto writable = Korvane::assert_writable_absolute_path(c.path);
    EXPECT_EQ(writable.has_value(), c.writable) << c.path;
    if (!writable) {
      EXPECT_EQ(writable.error().message(), "Path is read-only: " + c.path);
    }
  }
  // NUL bytes and Linux's lengths, checked before the read-only prefixes.
  using namespace std::string_literals;
  // 255 bytes is the longest name that passes. With its slash it makes 256, so sixteen of them
  // fill the 4096 bytes of the longest path exactly.
  const std::string name(255, 'n');
  std::string longest;  // 4096 bytes
  while (longest.size() < 4096) longest += "/" + name;
  const auto too_long = [](const std::string& p) { return "kernel error [ENAMETOOLONG]: file name too long: " + p; };
  std::string many;  // the 10,000 components of a slow mkdir
  while (many.size() < 20000) many += "/a";
  // The s suffix keeps the bytes after the embedded NUL, which a plain C string would cut off. The
  // entry with a 256-byte name is only 261 bytes long in all, so it is the name that fails there
  // and not the path.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/etc/korvane\0x"s, "Path must be normalized: /etc/korvane\0x"s},
      {"/proc\0"s, "Path must be normalized: /proc\0"s},
      {"/a/\0/"s, "Path must be normalized: /a/\0/"s},
      {longest + "/", too_long(longest + "/")},
      {"/a/" + name + "n/b", too_long("/a/" + name + "n/b")},
      {"/" + name + "n", too_long("/" + name + "n")},
      {many, too_long(many)},
  };
  for (const auto& [path, message] : refused) {
    auto safe = Korvane::assert_safe_absolute_path(path);
    EXPECT_EQ(safe ? "" : safe.error().message(), message) << path.size();
    // The same message must come from the writable check: "/proc" followed by a NUL is reported as
    // not normalized, not as read-only, so the safety check has to run first.
    auto writable = Korvane::assert_writable_absolute_path(path);
    EXPECT_EQ(writable ? "" : writable.error().message(), message) << path.size();
  }
  // Exactly 4096 bytes are still accepted; the same path with one more slash is refused above.
  EXPECT_TRUE(Korvane::assert_writable_absolute_path(longest));
  // The trailing slash does not count towards the 255 bytes of the name.
  EXPECT_TRUE(Korvane::assert_writable_absolute_path("/" + name + "/"));

  EXPECT_EQ(Korvane::join_child("/", "x"), "/x");
  EXPECT_EQ(Korvane::join_child("/a", "x"), "/a/x");
  // The parent is joined as it stands, with a slash added unless it is "/" itself. A parent with a
  // trailing slash therefore gives "/a//x", which the safety check refuses as not normalized.
  EXPECT_EQ(Korvane::join_child("/a/", "x"), "/a//x");
}

// The message for one entry of a batch is shorter than the error's own: the outermost context
// hides what lies beneath it, and a kernel error becomes "CODE: text" without the "kernel error"
// prefix.
TEST(GuestPaths, BatchMessages) {
  EXPECT_EQ(batch_error_message(Failure(transport::TransportError::sidecar("gone")).context("guest filesystem call failed")),
            "guest filesystem call failed");
  EXPECT_EQ(batch_error_message(Failure(ClientError::Kernel{"ENOENT", "no such file"})), "ENOENT: no such file");
  EXPECT_EQ(batch_error_message(Failure("plain").context("outer")), "outer");
}

class GuestFiles : public ClientTest {
 protected:
  // The base class goes first because creating the VM relies on its runtime and configuration;
  // TearDown() takes the reverse order.
  void SetUp() override {
    ClientTest::SetUp();
    vm_.emplace(create(config()));
  }
  void TearDown() override {
    shutdown(*vm_);
    ClientTest::TearDown();
  }
  template <class T>
  T call(boost::asio::awaitable<T> op) {
    return run(runtime_, std::move(op));
  }
  // The VM's root directory as the host sees it. Tests use it to check what really landed on disk
  // and to plant symlinks without going through the client.
  std::filesystem::path host_dir() const { return vm_dir() / vm_->vm_id(); }

  std::optional<Korvane> vm_;
};

TEST_F(GuestFiles, WriteReadListAndMake) {
  const Korvane& vm = *vm_;
  // A zero byte and two bytes that are not valid UTF-8, so the content survives only if it is
  // carried as bytes.
  const std::vector<std::uint8_t> binary = {0, 0xff, 0xfe, 'x'};
  ASSERT_TRUE(call(vm.write_file("/bin.dat", binary)).has_value());
  EXPECT_EQ(call(vm.read_file("/bin.dat")).value(), binary);
  // Text that happens to be Base64 is still sent and stored as text.
  ASSERT_TRUE(call(vm.write_file("/t.txt", std::string("aGk="))).has_value());
  // Decoding "aGk=" would give "hi", so reading back the same four characters shows that nothing
  // on the way took the text for Base64.
  EXPECT_EQ(text(call(vm.read_file("/t.txt")).value()), "aGk=");
  // Read as Base64: the text that encoding the bytes gives, for both kinds.
  EXPECT_EQ(call(vm.read_file_base64("/bin.dat")).value(), util::base64_encode(binary));
  EXPECT_EQ(call(vm.read_file_base64("/t.txt")).value(), "YUdrPQ==");

  ASSERT_TRUE(call(vm.mkdirp("/a/b/c")).has_value());
  // An existing directory is a success, so mkdirp can be repeated.
  ASSERT_TRUE(call(vm.mkdirp("/a/b/c")).has_value());  // already there
  EXPECT_TRUE(call(vm.kernel_exists("/a/b")).value());
  EXPECT_FALSE(call(vm.kernel_exists("/nope")).value());
  ASSERT_TRUE(call(vm.write_file("/a/f", std::string("x"))).has_value());
  // The comparison covers order as well, and the listing has no "." or ".." entries.
  EXPECT_EQ(call(vm.kernel_readdir("/a")).value(), (std::vector<std::string>{"b", "f"}));
  EXPECT_TRUE(call(vm.kernel_readdir("/a/b/c")).value().empty());
  EXPECT_TRUE(std::filesystem::is_directory(host_dir() / "a/b/c"));
}

TEST_F(GuestFiles, ErrorsOfTheCalls) {
  const Korvane& vm = *vm_;
  auto missing = call(vm.read_file("/missing"));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().client_error(), nullptr);
  ASSERT_NE(missing.error().client_error()->as<ClientError::Kernel>(), nullptr);
  EXPECT_EQ(missing.error().client_error()->as<ClientError::Kernel>()->code, "ENOENT");

  auto not_normal = call(vm.read_file("/a/../b"));
  EXPECT_EQ(not_normal.error().message(), "Path must be normalized: /a/../b");
  EXPECT_EQ(call(vm.read_file_base64("/a/../b")).error().message(), "Path must be normalized: /a/../b");
  auto read_only = call(vm.write_file("/proc/x", std::string("x")));
  EXPECT_EQ(read_only.error().message(), "Path is read-only: /proc/x");
  EXPECT_EQ(call(vm.mkdirp("/etc/korvane/x")).error().message(), "Path is read-only: /etc/korvane/x");
  // The refused paths were stopped in the client before a request was made. This count has to stay
  // ahead of the calls below, which send requests of their own.
  EXPECT_EQ(logged("GuestFilesystemCallRequest"), 1);  // only the read of /missing was sent

  ASSERT_TRUE(call(vm.write_file("/file", std::string("x"))).has_value());
  // "/file" is a regular file, so a directory cannot be made under it; the kernel's own code for
  // that reaches the caller.
  auto under_file = call(vm.mkdirp("/file/sub"));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().client_error()->as<ClientError::Kernel>()->code, "ENOTDIR");
}

TEST_F(GuestFiles, PathsStayBeneathTheVmDirectory) {
  const Korvane& vm = *vm_;
  const auto outside = dir_ / "outside.txt";
  std::ofstream(outside) << "secret";
  // A symlink pointing out of the root, and raw ".." paths past the checks.
  std::filesystem::create_symlink(outside, host_dir() / "abs-link");
  std::filesystem::create_symlink("../../outside.txt", host_dir() / "rel-link");
  // The kernel_ calls skip the client's path checks, so these paths reach the sidecar as written.
  // The reads must come before the writes below: a climb stops at the VM's root, and once
  // "/outside.txt" exists there, "/rel-link" would read it with success.
  for (std::string path : std::vector<std::string>{"/abs-link", "/rel-link", "/../../outside.txt", "/../outside.txt"}) {
    auto read = call(vm.kernel_read_file(path));
    EXPECT_FALSE(read.has_value()) << path << " read " << (read ? text(*read) : "");
  }
  // The two climbs stop at the root, so the write succeeds and the file appears directly in the
  // VM's directory.
  ASSERT_TRUE(call(vm.kernel_write_file("/../../escaped.txt", std::string("x"))).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped.txt"));
  EXPECT_TRUE(std::filesystem::exists(host_dir() / "escaped.txt"));
  // Writing through the links lands inside the root, or nowhere.
  (void)call(vm.kernel_write_file("/abs-link", std::string("x")));
  // The link's target "../../outside.txt" is resolved with the VM's directory as the root, so this
  // creates a new file inside it and leaves the one outside as it was.
  ASSERT_TRUE(call(vm.kernel_write_file("/rel-link", std::string("inside"))).has_value());
  EXPECT_TRUE(std::filesystem::exists(host_dir() / "outside.txt"));
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "secret");

  // The answer is a path as the guest sees it, with the climb already cut off at the root; no host
  // directory shows in it.
  auto real = call(vm.guest_fs_call(Korvane::fs_request(GuestFilesystemOperation::Realpath, "/rel-link")));
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_EQ(real->target, "/outside.txt");
}

// The kernel may refuse a ".." walk kept beneath the root while any rename
// runs anywhere on the machine (it cannot tell it from an escape); such a
// refusal is transient, so the path must still open (once seen at -j4).
TEST_F(GuestFiles, DotDotPathsHoldWhileRenamesRunElsewhere) {
  const Korvane& vm = *vm_;
  ASSERT_TRUE(call(vm.write_file("/target.txt", std::string("here"))).has_value());
  // The link leads into "sub" and back out, so each read has to walk a ".." component. The link
  // may be made before the directory, since a symlink's target need not exist yet.
  std::filesystem::create_symlink("sub/../target.txt", host_dir() / "dotdot-link");
  std::filesystem::create_directories(host_dir() / "sub");
  std::atomic<bool> stop{false};
  // Swaps a file between two names outside the VM's directory for as long as the reads run. The
  // error_code overloads keep a failed rename from throwing, which on this thread would end the
  // process.
  std::thread renamer([&] {
    const auto a = dir_ / "rename-a", b = dir_ / "rename-b";
    std::ofstream(a) << "x";
    std::error_code ec;
    while (!stop) {
      std::filesystem::rename(a, b, ec);
      std::filesystem::rename(b, a, ec);
    }
  });
  int failed = 0;
  std::string first_error;
  for (int i = 0; i < 300; ++i) {
    auto read = call(vm.kernel_read_file("/dotdot-link"));
    // A read counts as good only with the right content. Failures are counted, not asserted, so
    // the loop always reaches the join below; leaving early would destroy a joinable thread and
    // end the process.
    if (read && text(*read) == "here") continue;
    if (failed++ == 0) first_error = read ? text(*read) : read.error().message();
  }
  // The flag has to be set before the join, because the renamer has no other way to finish.
  stop = true;
  renamer.join();
  EXPECT_EQ(failed, 0) << first_error;
}

TEST_F(GuestFiles, EveryOperationReachesTheDevSidecar) {
  const Korvane& vm = *vm_;
  // Sends one raw request. The optional `fill` functions set the fields an operation needs, in the
  // order given. The reply must be a success, and a failure names the operation and its path.
  auto op = [&](GuestFilesystemOperation o, std::string path, auto&&... fill) {
    auto request = Korvane::fs_request(o, path);
    (fill(request), ...);
    auto reply = call(vm.guest_fs_call(std::move(request)));
    EXPECT_TRUE(reply.has_value()) << protocol::bare::enum_name(o) << " " << path << ": "
                                   << (reply ? "" : reply.error().message());
    return reply ? *reply : protocol::GuestFilesystemResultResponse{};
  };
  using R = protocol::GuestFilesystemCallRequest;
  using O = GuestFilesystemOperation;
  op(O::Mkdir, "/d/e", [](R& r) { r.recursive = true; });
  op(O::WriteFile, "/d/f", [](R& r) { r.content = "hello"; });
  EXPECT_EQ(op(O::Stat, "/d/f").stat->size, 5u);
  op(O::Symlink, "/d/l", [](R& r) { r.target = "/d/f"; });
  EXPECT_TRUE(op(O::Lstat, "/d/l").stat->is_symbolic_link);
  EXPECT_EQ(op(O::ReadLink, "/d/l").target, "/d/f");
  // The three entries are "e", "f" and "l"; the link counts as itself.
  EXPECT_EQ(op(O::ReadDirRecursive, "/d").entries->size(), 3u);
  op(O::Copy, "/d/f", [](R& r) { r.destination_path = "/d/g"; });
  op(O::Link, "/d/g", [](R& r) { r.destination_path = "/d/h"; });
  // "g" is a copy and so a file of its own; the hard link "h" is its second name, which gives 2.
  EXPECT_EQ(op(O::Stat, "/d/g").stat->nlink, 2u);
  op(O::Rename, "/d/h", [](R& r) { r.destination_path = "/d/i"; });
  // The second name of "g" has gone from "h" to "i" and now into "/d/e", so that directory is no
  // longer empty when it is removed below.
  op(O::Move, "/d/i", [](R& r) { r.destination_path = "/d/e/j"; });
  op(O::Chmod, "/d/g", [](R& r) { r.mode = 0600; });
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(op(O::Stat, "/d/g").stat->mode & 07777, 0600u);
  // Giving the file to its present owner needs no privilege, so the operation can be tested as an
  // ordinary user.
  op(O::Chown, "/d/g", [](R& r) { r.uid = ::getuid(); r.gid = ::getgid(); });
  op(O::Utimes, "/d/g", [](R& r) { r.atime_ms = 1000; r.mtime_ms = 2000; });
  EXPECT_EQ(op(O::Stat, "/d/g").stat->mtime_ms, 2000u);
  op(O::Pwrite, "/d/g", [](R& r) { r.content = "J"; r.offset = 1; });
  op(O::Truncate, "/d/g", [](R& r) { r.len = 3; });
  // "hello" became "hJllo" by the write at offset 1 and "hJl" by the cut to 3 bytes. Reading 10
  // bytes from offset 1 stops at the end of the file and returns the two that are left.
  auto part = op(O::Pread, "/d/g", [](R& r) { r.offset = 1; r.len = 10; });
  EXPECT_EQ(part.content, "Smw=");  // "Jl" as Base64
  op(O::RemoveFile, "/d/g");
  op(O::RemoveDir, "/d/e", [](R& r) { r.recursive = true; });
  op(O::Remove, "/d/l");
  // Only "f" remains. Removing "l" took away the link and not its target, and the edits of "g" did
  // not touch the file it was copied from.
  EXPECT_EQ(op(O::ReadDir, "/d").entries->size(), 1u);
  op(O::Remove, "/d", [](R& r) { r.recursive = true; });
  EXPECT_FALSE(*op(O::Exists, "/d").exists);
  op(O::CreateDir, "/z");

  // Sent without the helper because it has to fail: the VM's root itself cannot be removed.
  auto root_removal = call(vm.guest_fs_call(Korvane::fs_request(O::Remove, "/")));
  EXPECT_FALSE(root_removal.has_value());
}

}  // namespace
}  // namespace korvane::client::testing
