// Guest calls the store has no single operation for, composed from several
// bridge calls: recursive listing and removal, copies, partial writes, and
// attribute changes that keep what the call does not name.
#include "bridge_fixture.hpp"

namespace korvane::devsidecar::testing {
namespace {

// Keeps the reply's order, so comparisons against it check order as well as content. A reply
// without entries counts as an empty listing, which is also what a failed `ok` yields.
std::vector<std::string> paths_of(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries.value_or(std::vector<protocol::GuestDirEntry>{})) out.push_back(e.path);
  return out;
}

class Composed : public BridgeRoot {
 protected:
  // /t/a.txt (3 bytes), /t/d/b.txt (5), /t/d/e/c.txt (1), /t/link -> a.txt,
  // and the neighbours "/t_x" and "/T" that a LIKE pattern would also match.
  void tree() {
    // `mkdir` is recursive, so this one call also makes /t and /t/d, the parents of the files
    // below.
    mkdir("/t/d/e");
    write("/t/a.txt", "aaa");
    write("/t/d/b.txt", "bbbbb");
    write("/t/d/e/c.txt", "c");
    ok(Op::Symlink, "/t/link", [](Request& r) { r.target = "a.txt"; });
    mkdir("/t_x");
    write("/t_x/keep", "k");
    // SQLite's LIKE ignores ASCII case by default, so to a pattern "/T" and "/t" are the same
    // name.
    write("/T", "upper");
  }
};

TEST_F(Composed, RecursiveListingIsDepthFirstWithSizesAndHonoursTheDepth) {
  tree();
  auto all = ok(Op::ReadDirRecursive, "/t");
  // A directory comes right before its own contents and ahead of its next sibling; /t itself is
  // not listed.
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{"/t/a.txt", "/t/d", "/t/d/b.txt", "/t/d/e", "/t/d/e/c.txt",
                                                      "/t/link"}));
  // The indexes rely on the order checked above: 0 is a.txt, 1 is d, 2 is b.txt and 5 is the link.
  const auto& e = *all.entries;
  EXPECT_EQ(e[0].size, 3u);
  EXPECT_EQ(e[2].size, 5u);
  EXPECT_TRUE(e[1].is_directory);
  EXPECT_TRUE(e[5].is_symbolic_link);
  EXPECT_EQ(e[5].size, 5u);  // the target text "a.txt"

  // The depth counts the levels entered below /t. With 1, /t/d is entered and /t/d/e is named but
  // not opened, so c.txt is absent; with 0, only the direct children remain, as in a plain
  // ReadDir.
  auto one = ok(Op::ReadDirRecursive, "/t", [](Request& r) { r.max_depth = 1; });
  EXPECT_EQ(paths_of(one), (std::vector<std::string>{"/t/a.txt", "/t/d", "/t/d/b.txt", "/t/d/e", "/t/link"}));
  EXPECT_EQ(paths_of(ok(Op::ReadDirRecursive, "/t", [](Request& r) { r.max_depth = 0; })),
            paths_of(ok(Op::ReadDir, "/t")));
  EXPECT_EQ(err(Op::ReadDirRecursive, "/t/a.txt").code, "ENOTDIR");
}

TEST_F(Composed, RecursiveRemovalTakesTheWholeTreeAndNothingBeside) {
  tree();
  ok(Op::Remove, "/t", [](Request& r) { r.recursive = true; });
  // Asks the database itself rather than the guest, so a row left behind under /t would show even
  // if no listing could reach it.
  EXPECT_EQ(bridge_->sql.paths(), (std::vector<std::string>{"/", "/T", "/t_x", "/t_x/keep"}));

  mkdir("/u/v");
  ok(Op::RemoveDir, "/u", [](Request& r) { r.recursive = true; });
  EXPECT_FALSE(ok(Op::Exists, "/u").exists.value());
  // A recursive removal of a file removes the file.
  ok(Op::Remove, "/T", [](Request& r) { r.recursive = true; });
  EXPECT_FALSE(ok(Op::Exists, "/T").exists.value());

  // The root, however it is spelled, is never emptied.
  for (std::string root : {"/", "/t_x/.."}) {
    // "/t_x/.." names the root only once its dots are resolved, so comparing the raw text with "/"
    // would not catch it.
    auto e = err(Op::Remove, root, [](Request& r) { r.recursive = true; });
    EXPECT_EQ(e.message, "EBUSY cannot remove root directory") << root;
  }
  // The refusal has to come before the first deletion: a file below the root is still readable.
  EXPECT_EQ(read("/t_x/keep"), "k");
}

TEST_F(Composed, CopiesKeepContentModeAndLinks) {
  tree();
  // A mode set by hand, so that the copy's 0700 can be told from one given to new files by
  // default.
  ok(Op::Chmod, "/t/d/b.txt", [](Request& r) { r.mode = 0700; });
  ok(Op::Copy, "/t", [](Request& r) {
    r.destination_path = "/c";
    r.recursive = true;
  });
  EXPECT_EQ(paths_of(ok(Op::ReadDirRecursive, "/c")),
            (std::vector<std::string>{"/c/a.txt", "/c/d", "/c/d/b.txt", "/c/d/e", "/c/d/e/c.txt", "/c/link"}));
  EXPECT_EQ(read("/c/d/e/c.txt"), "c");
  // 0100000 is the regular file type, joined with the 0700 set on the source.
  EXPECT_EQ(ok(Op::Stat, "/c/d/b.txt").stat->mode, 0100700u);
  // The link is copied as a link with its text untouched; being relative, it now leads to
  // /c/a.txt.
  EXPECT_EQ(ok(Op::ReadLink, "/c/link").target, "a.txt");
  // The copy is its own: changing it leaves the source.
  write("/c/a.txt", "changed");
  EXPECT_EQ(read("/t/a.txt"), "aaa");

  ok(Op::Copy, "/t/a.txt", [](Request& r) { r.destination_path = "/single"; });
  EXPECT_EQ(read("/single"), "aaa");

  struct Case {
    std::string from, to;
    bool recursive;
    std::string message;
  };
  // The last row depends on /c left by the copy above. "/" is refused for any destination, since
  // every path lies inside it.
  const std::vector<Case> refused = {
      {"/t", "/c2", false, "EISDIR is a directory: /t"},
      {"/t", "/t/d/inside", true, "EINVAL cannot copy a path into itself"},
      {"/t", "/t", true, "EINVAL cannot copy a path into itself"},
      {"/", "/anywhere", true, "EINVAL cannot copy a path into itself"},
      {"/none", "/n2", true, "ENOENT no such file or directory: /none"},
      {"/t", "/c", true, "EEXIST file exists: /c"},
  };
  for (const auto& c : refused) {
    auto e = err(Op::Copy, c.from, [&](Request& r) {
      r.destination_path = c.to;
      r.recursive = c.recursive;
    });
    EXPECT_EQ(e.message, c.message) << c.from << " -> " << c.to;
  }
  // A refused copy leaves no half-made destination, not even an empty directory.
  EXPECT_FALSE(ok(Op::Exists, "/c2").exists.value());
  EXPECT_FALSE(ok(Op::Exists, "/t/d/inside").exists.value());
}

TEST_F(Composed, PartialWritesPatchAndExtendInPlace) {
  write("/p", "hello world");
  ok(Op::Chmod, "/p", [](Request& r) { r.mode = 0600; });
  // Offset 6 is the "w" of "world". One byte is replaced and the rest of the file stays.
  ok(Op::Pwrite, "/p", [](Request& r) {
    r.content = "W";
    r.offset = 6;
  });
  EXPECT_EQ(read("/p"), "hello World");
  // The file has 11 bytes and the write starts at 13, so bytes 11 and 12 are filled with zeros and
  // the size becomes 13 + 2 = 15.
  ok(Op::Pwrite, "/p", [](Request& r) {
    r.content = b64("!!");
    r.encoding = protocol::ContentEncoding::Base64;
    r.offset = 13;
  });
  // The explicit length is needed: without it the string would end at the first zero byte.
  EXPECT_EQ(read("/p"), std::string("hello World\0\0!!", 15));
  EXPECT_EQ(ok(Op::Stat, "/p").stat->mode, 0100600u);
  EXPECT_EQ(ok(Op::Stat, "/p").stat->size, 15u);

  EXPECT_EQ(err(Op::Pwrite, "/none", [](Request& r) { r.content = "x"; }).code, "ENOENT");
  // Honouring an offset of 2^40 would mean a gap of a tebibyte; the call is refused and the size
  // stays 15.
  EXPECT_EQ(err(Op::Pwrite, "/p", [](Request& r) {
              r.content = "x";
              r.offset = std::uint64_t{1} << 40;
            }).message,
            "EFBIG file too large: /p");
  EXPECT_EQ(ok(Op::Stat, "/p").stat->size, 15u);

  // Ranges and truncation go straight to the store.
  auto range = ok(Op::Pread, "/p", [](Request& r) {
    r.offset = 6;
    r.len = 5;
  });
  EXPECT_EQ(range.encoding, protocol::ContentEncoding::Base64);
  EXPECT_EQ(unb64(range.content.value()), "World");
  ok(Op::Truncate, "/p", [](Request& r) { r.len = 5; });
  EXPECT_EQ(read("/p"), "hello");
  // A truncation without a length cuts to zero.
  ok(Op::Truncate, "/p");
  EXPECT_EQ(read("/p"), "");
}

TEST_F(Composed, AttributeCallsChangeOnlyWhatTheyName) {
  write("/f", "x");
  mkdir("/dir");
  ok(Op::Chmod, "/dir", [](Request& r) { r.mode = 0100750; });  // type bits of the call are ignored
  // 040000 is the directory type, which survives although the call carried the regular file bits
  // 0100000.
  EXPECT_EQ(ok(Op::Stat, "/dir").stat->mode, 040750u);

  ok(Op::Chown, "/f", [](Request& r) {
    r.uid = 10;
    r.gid = 20;
  });
  // Names only the uid, so the gid of 20 must come through from the call before.
  ok(Op::Chown, "/f", [](Request& r) { r.uid = 11; });
  auto st = ok(Op::Stat, "/f").stat.value();
  EXPECT_EQ(st.uid, 11u);
  EXPECT_EQ(st.gid, 20u);

  ok(Op::Utimes, "/f", [](Request& r) {
    r.atime_ms = 1000;
    r.mtime_ms = 2000;
  });
  // Likewise leaves out the access time, which must stay at 1000.
  ok(Op::Utimes, "/f", [](Request& r) { r.mtime_ms = 3000; });
  st = ok(Op::Stat, "/f").stat.value();
  EXPECT_EQ(st.atime_ms, 1000u);
  EXPECT_EQ(st.mtime_ms, 3000u);

  EXPECT_EQ(err(Op::Chmod, "/f").message, "EINVAL missing mode");
  EXPECT_EQ(err(Op::Chown, "/none", [](Request& r) { r.uid = 1; }).code, "ENOENT");
}

TEST_F(Composed, LinksNamesAndMoves) {
  write("/a", "A");
  // Here the path is the existing file and the destination the new name; for Symlink the path is
  // the new link.
  ok(Op::Link, "/a", [](Request& r) { r.destination_path = "/hard"; });
  EXPECT_EQ(read("/hard"), "A");
  EXPECT_EQ(ok(Op::Stat, "/a").stat->nlink, 2u);
  ok(Op::Symlink, "/soft", [](Request& r) { r.target = "/a"; });
  // Lstat describes the link itself, where Stat would follow it to /a.
  EXPECT_TRUE(ok(Op::Lstat, "/soft").stat->is_symbolic_link);
  EXPECT_EQ(ok(Op::ReadLink, "/soft").target, "/a");
  // /x does not exist in this test, so ".." is resolved on the text of the path.
  EXPECT_EQ(ok(Op::Realpath, "/x/../a").target, "/a");
  EXPECT_EQ(err(Op::Symlink, "/s2").message, "EINVAL missing symlink target");
  // Texts with escapes and non-ASCII travel through the JSON parser intact.
  const std::string odd = "q\"b\\c \u00e9\t";
  ok(Op::Symlink, "/odd", [&](Request& r) { r.target = odd; });
  EXPECT_EQ(ok(Op::ReadLink, "/odd").target, odd);

  mkdir("/m/n");
  write("/m/n/f", "F");
  ok(Op::Move, "/m", [](Request& r) { r.destination_path = "/moved"; });
  // Works only if the move took the whole subtree along, since the file is now addressed under
  // /moved.
  ok(Op::Rename, "/moved/n/f", [](Request& r) { r.destination_path = "/moved/g"; });
  EXPECT_EQ(read("/moved/g"), "F");
  EXPECT_FALSE(ok(Op::Exists, "/m").exists.value());
}

}  // namespace
}  // namespace korvane::devsidecar::testing
