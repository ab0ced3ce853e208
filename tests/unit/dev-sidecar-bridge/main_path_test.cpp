// Guest file calls on a host-served root: they land in the actor's store,
// the store's errors come back as kernel errors, the sidecar keeps serving
// while the host holds an answer, and a read-only root refuses changes.
#include "bridge_fixture.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "files/bridge_fs.hpp"

namespace korvane::devsidecar::testing {
namespace {

// The checks go both through the guest's calls and straight to the rows behind the bridge. A fault
// that writing and reading share, and so would cancel out, still shows in the rows.
TEST_F(BridgeRoot, FilesLandInTheStoreAndComeBack) {
  mkdir("/work/src");
  // The length of 10 is given because the bytes start with a NUL, at which a plain C string would
  // end. The space after \xff matters too: it ends the hex escape, which would otherwise take in
  // the b of binary.
  const std::string bytes("\x00\xff binary\n", 10);
  write("/work/src/a.bin", bytes);
  // No encoding is set, so the content goes out as plain text, beside the binary file above.
  ok(Op::WriteFile, "/work/notes.txt", [](Request& r) { r.content = "plain text"; });

  // Stored as Base64, read back as the same bytes.
  EXPECT_EQ(unb64(bridge_->sql.row("/work/src/a.bin")["content"]), bytes);
  EXPECT_EQ(read("/work/src/a.bin"), bytes);
  EXPECT_EQ(read("/work/notes.txt"), "plain text");
  const std::string text = "plain text";
  EXPECT_EQ(run(vm_->read_file("/work/notes.txt")).value(), std::vector<std::uint8_t>(text.begin(), text.end()));

  auto st = ok(Op::Stat, "/work/src/a.bin").stat.value();
  EXPECT_EQ(st.size, 10u);
  // 33188 is 0100644 in octal: the type bits of a regular file with the permissions rw-r--r--.
  EXPECT_EQ(st.mode, 33188u);
  EXPECT_FALSE(st.is_directory);
  EXPECT_TRUE(ok(Op::Lstat, "/work/src").stat.value().is_directory);
  EXPECT_TRUE(ok(Op::Exists, "/work/notes.txt").exists.value());
  EXPECT_FALSE(ok(Op::Exists, "/work/none").exists.value());

  // A listing carries each entry's full path, type and size.
  auto listed = ok(Op::ReadDir, "/work").entries.value();
  ASSERT_EQ(listed.size(), 2u);
  // Comparing by index fixes the order of the listing as well, notes.txt before src. The size is
  // 10 for the ten characters of "plain text" and 0 for a directory.
  EXPECT_EQ(listed[0], (protocol::GuestDirEntry{"notes.txt", "/work/notes.txt", false, false, 10}));
  EXPECT_EQ(listed[1], (protocol::GuestDirEntry{"src", "/work/src", true, false, 0}));
  // The root lists the store's entry beside what the guest's image and sandbox have.
  const auto top = run(vm_->kernel_readdir("/")).value();
  for (const char* name : {"work", "usr", "tmp", "workspace", "root"})
    EXPECT_NE(std::find(top.begin(), top.end(), name), top.end()) << name;

  // The same operation removes files and directories, but a directory has to be empty, so a.bin
  // goes before /work/src. /work is left in place and must be the one path besides the root.
  ok(Op::Remove, "/work/notes.txt");
  ok(Op::Remove, "/work/src/a.bin");
  ok(Op::Remove, "/work/src");
  EXPECT_EQ(bridge_->sql.paths(), (std::vector<std::string>{"/", "/work"}));

  // Every call names the root's mount.
  for (const auto& c : bridge_->calls) EXPECT_EQ(c.mount_id, "korvane-actor-root") << c.operation;
}

// Frames of megabytes share one buffer in the sidecar, kept up to a bound and
// given back above it: each file, smaller or larger than the one before,
// comes back as it was written, with nothing of another left in it.
TEST_F(BridgeRoot, LargeFilesOfEverySizeComeBackWhole) {
  // The sizes climb to 5 MiB and fall again, so that a small file follows a larger one, which is
  // where left-over bytes would show.
  const std::size_t sizes[] = {1000, 1 << 20, 5 << 20, (1 << 20) + 3, 1000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string bytes(sizes[i], '\0');
    // The pattern is shifted by 7 for each file, so no two of them agree at the same offset: byte
    // 0 is 0 in the first file, 7 in the second and 28 in the fifth. The first and last files have
    // equal lengths and still can't be taken for each other.
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i * 7) & 0xff);
    const std::string path = "/f" + std::to_string(i);
    write(path, bytes);
    EXPECT_EQ(read(path), bytes) << sizes[i];
  }
}

TEST_F(BridgeRoot, MkdirpOfTheClientCreatesEachMissingDirectory) {
  mkdir("/a");
  // Drops the calls that the setup made, so that the list below holds those of mkdirp alone.
  bridge_->calls.clear();
  ASSERT_TRUE(run(vm_->mkdirp("/a/b/c")).has_value());
  // Three path components take five calls: /a is found and needs no create, while /a/b and /a/b/c
  // each take an exists followed by a createDir.
  EXPECT_EQ(bridge_->ops(), (std::vector<std::string>{"exists", "exists", "createDir", "exists", "createDir"}));
  EXPECT_TRUE(bridge_->sql.row("/a/b/c")["is_directory"] == 1);
}

// The cases share one small tree: /d is a directory that isn't empty, because of /d/sub, and /f is
// a plain file. The expected errors depend on exactly that.
TEST_F(BridgeRoot, StoreErrorsComeBackWithTheirErrnoAndText) {
  mkdir("/d/sub");
  write("/f", "x");
  struct Case {
    Op op;
    std::string path;
    std::string code, message;
    std::function<void(Request&)> fill{};
  };
  // Each case has to fail without changing anything, since the ones after it run on the same tree.
  // The path in a message is the one at fault, not always the one asked for: creating /x/y names
  // the missing parent /x, and writing /f/g names /f.
  const std::vector<Case> cases = {
      {Op::ReadFile, "/nope", "ENOENT", "ENOENT no such file or directory: /nope"},
      {Op::ReadFile, "/d", "EISDIR", "EISDIR is a directory: /d"},
      {Op::Stat, "/nope", "ENOENT", "ENOENT no such file or directory: /nope"},
      {Op::ReadDir, "/f", "ENOTDIR", "ENOTDIR not a directory: /f"},
      {Op::CreateDir, "/d", "EEXIST", "EEXIST file exists: /d"},
      {Op::CreateDir, "/x/y", "ENOENT", "ENOENT no such file or directory: /x"},
      {Op::WriteFile, "/f/g", "ENOTDIR", "ENOTDIR parent is not a directory: /f"},
      {Op::RemoveDir, "/d", "ENOTEMPTY", "ENOTEMPTY directory not empty: /d"},
      {Op::Remove, "/d", "ENOTEMPTY", "ENOTEMPTY directory not empty: /d"},
      {Op::Remove, "/nope", "ENOENT", "ENOENT no such file or directory: /nope"},
      {Op::RemoveFile, "/d", "EISDIR", "EISDIR is a directory: /d"},
      {Op::Rename, "/", "EBUSY", "EBUSY cannot rename root directory", [](Request& r) { r.destination_path = "/z"; }},
      {Op::Move, "/d", "EINVAL", "EINVAL cannot move directory into itself",
       [](Request& r) { r.destination_path = "/d/sub/d"; }},
      {Op::Move, "/d", "EINVAL", "EINVAL missing destination path"},
      {Op::ReadLink, "/f", "EINVAL", "EINVAL not a symbolic link: /f"},
      {Op::WriteFile, "/bad", "EINVAL", "EINVAL invalid base64 file content: ",
       [](Request& r) {
         // Exclamation marks are outside the Base64 alphabet, so decoding fails before there is
         // anything to store.
         r.content = "!!";
         r.encoding = protocol::ContentEncoding::Base64;
       }},
  };
  for (const auto& c : cases) {
    auto e = err(c.op, c.path, c.fill);
    EXPECT_EQ(e.code, c.code) << c.path;
    // Only the start is compared, as the invalid Base64 message goes on after its colon.
    EXPECT_TRUE(e.message.starts_with(c.message)) << c.path << ": " << e.message;
  }
  // No failed case left a trace: neither /bad nor /z exists, and /d still has its child.
  EXPECT_EQ(bridge_->sql.paths(), (std::vector<std::string>{"/", "/d", "/d/sub", "/f"}));
}

TEST_F(BridgeRoot, HostFailuresAndOddAnswersAreErrorsNotValues) {
  std::optional<Answer> next;
  bridge_->hold = [&](const client::SidecarJsBridgeCall&) -> boost::asio::awaitable<std::optional<Answer>> {
    // Hands out the prepared answer once and leaves next empty. An empty result tells the bridge
    // to let the store answer as usual, so each prepared answer serves a single call.
    co_return std::exchange(next, std::nullopt);
  };
  next = std::unexpected(std::string("No js_bridge callback registered for sidecar session"));
  // The host's failure text has no errno word in front, so the code falls back to EIO and the
  // message arrives unchanged.
  auto e = err(Op::ReadFile, "/x");
  EXPECT_EQ(e.code, "EIO");
  EXPECT_EQ(e.message, "No js_bridge callback registered for sidecar session");

  // A number is valid JSON but no file content. The message quotes the operation and the value, so
  // that the odd answer can be recognised.
  next = Answer(Json(42));
  EXPECT_EQ(err(Op::ReadFile, "/x").message, "EIO unexpected answer to readFile: 42");
  // This isn't the same as an empty next: it is an answer that holds no value, which the message
  // shows as null, while an empty next would send the call on to the store.
  next = Answer(std::nullopt);  // no value where one is owed
  EXPECT_EQ(err(Op::Stat, "/").message, "EIO unexpected answer to stat: null");
  next = Answer(Json::array({Json{{"isDirectory", false}}}));
  EXPECT_TRUE(err(Op::ReadDir, "/").message.starts_with("EIO listing item without a name"));
}

TEST_F(BridgeRoot, OtherFramesAreServedWhileTheHostHoldsAnAnswer) {
  // The first read of /held waits on a timer that only the test releases.
  std::shared_ptr<boost::asio::steady_timer> gate;
  // Lets the hook block once. Without it the later reads of /held would each wait on a timer of
  // their own and replace the gate.
  bool held = false;
  bridge_->hold = [&](const client::SidecarJsBridgeCall& c) -> boost::asio::awaitable<std::optional<Answer>> {
    if (c.operation == "readFile" && c.args.value("path", "") == "/held" && !held) {
      // Set before the wait begins, so that a second read arriving meanwhile passes straight
      // through.
      held = true;
      // The hour is only an upper bound that the test never waits for; cancelling the timer is
      // what ends the wait.
      gate = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                         std::chrono::hours(1));
      boost::system::error_code ec;
      // A cancelled wait completes with an error, which co_await would throw. Redirecting it into
      // ec lets the hook carry on and return nothing, so the store then answers the held read.
      co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return std::nullopt;
  };
  write("/held", "first");
  using Outcome = std::promise<std::expected<Reply, client::Failure>>;
  // Shared between the test and the coroutine, as either of them may be the last to use it.
  auto pending = std::make_shared<Outcome>();
  auto first = pending->get_future();
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine's frame. Captures would live in the temporary lambda object, which is gone while the
  // coroutine is still suspended.
  auto task = rt::spawn(runtime_.executor(),
                        [](client::Korvane* vm, std::shared_ptr<Outcome> out) -> boost::asio::awaitable<void> {
                          out->set_value(co_await vm->guest_fs_call(request(Op::ReadFile, "/held")));
                        }(&*vm_, pending));

  // Another VM on the same sidecar and more calls on this one finish meanwhile.
  auto other = create(root_config());
  EXPECT_TRUE(run(other.guest_fs_call(request(Op::Exists, "/held"))).value().exists.value());
  write("/second", "second");
  EXPECT_EQ(read("/second"), "second");
  // Has to be known before the cancel below: if the hook never blocked, gate is still null.
  ASSERT_TRUE(held);
  // A wait of zero only asks for the state: the first read is still open although calls made after
  // it have finished.
  EXPECT_NE(first.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  // A steady_timer isn't thread-safe, so the cancel goes through run as a coroutine instead of
  // being called directly here.
  run([](std::shared_ptr<boost::asio::steady_timer> g) -> boost::asio::awaitable<bool> {
    g->cancel();
    co_return true;
  }(gate));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = first.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(unb64(reply->content.value()), "first");
  EXPECT_TRUE(run(other.shutdown()).has_value());
}

TEST_F(BridgeRoot, AReadOnlyRootRefusesChangesAndServesReads) {
  // Written through the fixture's writable VM. The read-only one sits over the same store and so
  // finds the file.
  write("/kept", "k");
  auto ro = create(root_config(true));
  auto attempt = [&](Op op, std::function<void(Request&)> fill) {
    return run(ro.guest_fs_call(request(op, "/kept", fill)));
  };
  // Mkdir on the existing /kept would be EEXIST in the store. Expecting EROFS here shows that the
  // refusal comes before the store's own checks, and for Rename the message names the source, not
  // /moved.
  const std::vector<std::pair<Op, std::function<void(Request&)>>> changes = {
      {Op::WriteFile, [](Request& r) { r.content = "x"; }},
      {Op::Remove, {}},
      {Op::Mkdir, {}},
      {Op::Chmod, [](Request& r) { r.mode = 0600; }},
      {Op::Rename, [](Request& r) { r.destination_path = "/moved"; }},
      {Op::Pwrite, [](Request& r) { r.content = "x"; }},
  };
  for (const auto& [op, fill] : changes) {
    auto r = attempt(op, fill);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().client_error()->as<client::ClientError::Kernel>()->message,
              "EROFS read-only file system: /kept");
  }
  auto read = attempt(Op::ReadFile, {});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(unb64(read->content.value()), "k");
  EXPECT_EQ(bridge_->sql.paths(), (std::vector<std::string>{"/", "/kept"}));
  EXPECT_TRUE(run(ro.shutdown()).has_value());
}

TEST_F(BridgeRoot, CallsAndAnswersBeyondTheFrameLimitFailInsteadOfHanging) {
  // A sidecar of its own with 4 KiB frames, over the same store.
  const auto script = std::filesystem::temp_directory_path() / ("korvane-bridge-small-" + std::to_string(::getpid()));
  {
    // The inner block closes the stream before the script is used: its text is flushed by then,
    // and Linux won't execute a file that is still open for writing.
    std::ofstream out(script);
    // With exec the shell is replaced by env and then by the sidecar, so the process that was
    // started is the sidecar itself and not a shell waiting for it.
    out << "#!/bin/sh\nexec env KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES=4096 '" << KORVANE_DEV_SIDECAR_PATH << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto c = root_config();
  // A pool name of its own keeps this VM from joining the fixture's running sidecar, which doesn't
  // have the small limit.
  c.sidecar = client::SharedSidecarPool{*std::get<client::SharedSidecarPool>(*c.sidecar).pool + ":small"};
  c.sidecar_program = script.string();
  auto small = create(std::move(c));

  // 3000 bytes fit the guest's frame, not their Base64 in the bridge call.
  auto write =
      run(small.guest_fs_call(request(Op::WriteFile, "/w", [](Request& r) { r.content = std::string(3000, 'w'); })));
  // 3000 bytes become 4000 characters of Base64. That leaves 96 of the 4096 for the rest of the
  // call, which is too little.
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().client_error()->as<client::ClientError::Kernel>()->message,
            "EFBIG the writeFile call does not fit in a frame");

  // Each listing and lstat fits; the whole listing does not.
  // (the reply repeats the long directory path in every entry).
  const std::string dir = "/" + std::string(100, 'd');
  mkdir(dir);
  // The fixture's write needs this-> because the local result above hides its name. Each of the 50
  // entries repeats the 101 characters of the directory, so these alone make 5050 bytes, over the
  // limit of 4096.
  for (int i = 0; i < 50; ++i) this->write(dir + "/" + std::to_string(i), "");
  auto listed = run(small.guest_fs_call(request(Op::ReadDir, dir)));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().client_error()->as<client::ClientError::Kernel>()->message,
            "EFBIG the answer does not fit in a frame");
  EXPECT_TRUE(run(small.shutdown()).has_value());
  std::filesystem::remove(script);
}

TEST(BridgeRootDocument, OnlyANativeJsBridgeRootIsServedByTheHost) {
  // An unset mount means that the document has no host-served root. An empty one means that it
  // has, but names no usable mount id.
  struct Case {
    std::string document;
    std::optional<std::string> mount;
    bool read_only = false;
  };
  // Once the plugin is js_bridge, fields that are absent or of the wrong type fall back to
  // defaults: a mountId of 7 reads as empty and a readOnly of "yes" as false.
  const std::vector<Case> cases = {
      {R"({"nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":"korvane-actor-root"}},"readOnly":false}})",
       "korvane-actor-root"},
      {R"({"nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":"m"}},"readOnly":true}})", "m", true},
      {R"({"nativeRoot":{"plugin":{"id":"js_bridge"}}})", ""},
      {R"({"nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":7}},"readOnly":"yes"}})", ""},
      {R"({"nativeRoot":{"plugin":{"id":"host_dir","config":{"mountId":"m"}}}})", std::nullopt},
      {R"({"rootFilesystem":{"mode":"ephemeral"}})", std::nullopt},
      // Malformed documents are simply not host-served roots.
      {R"({"nativeRoot":5})", std::nullopt},
      {R"({"nativeRoot":{"plugin":[1]}})", std::nullopt},
      {R"({"nativeRoot":{"plugin":{"id":3}}})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    auto root = BridgeFs::bridge_root(c.document);
    // Settles whether there is a root at all, so that past the next line both optionals are known
    // to hold a value.
    ASSERT_EQ(root.has_value(), c.mount.has_value()) << c.document;
    if (!root) continue;
    EXPECT_EQ(root->mount_id, *c.mount) << c.document;
    EXPECT_EQ(root->read_only, c.read_only) << c.document;
  }
}

}  // namespace
}  // namespace korvane::devsidecar::testing
