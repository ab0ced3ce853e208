/*
 * Drives the file system operations by name with JSON arguments and compares results, error texts
 * and the rows left behind. FsCall tests go through ok() and err() for the outcome and through
 * row(), read() and all_paths() for the state; many open with an "exists" call, which makes the
 * root row before the test's own steps. Some change rows with a direct UPDATE, or use sql.fail_if
 * to refuse statements and sql.calls to see which ones ran. The Base64Window and StatJson tests
 * call the functions directly, with no store.
 */
#include "actor-plugin/persistence/fs_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "util/base64.hpp"

#include "store_fixture.hpp"

namespace korvane::persistence::testing {
namespace {

using Json = nlohmann::json;

class FsCall : public Store {};

TEST_F(FsCall, FirstCallOfAnyNameCreatesTheRoot) {
  EXPECT_EQ(err("open", {{"path", "/"}}), "ENOSYS unsupported sqlite_vfs operation open");
  // Names are matched with their case, and even a refused name has created the root by the time it
  // fails, as the row below shows.
  EXPECT_EQ(err("Stat", {{"path", "/"}}), "ENOSYS unsupported sqlite_vfs operation Stat");
  auto root = row("/");
  EXPECT_EQ(root["is_directory"], 1);
  EXPECT_EQ(root["mode"], 16877);
  EXPECT_EQ(root["nlink"], 2);
  EXPECT_EQ(ok("exists", {{"path", "/"}}), true);
  EXPECT_EQ(all_paths(), std::vector<std::string>{"/"});
}

TEST_F(FsCall, RootStatementFailureEndsTheCall) {
  // Refuses the statement that creates the root. Even the unknown "open" then reports the engine's
  // error, because the root comes before the name is looked at.
  sql.fail_if = [](const std::string& s) { return s.starts_with("INSERT OR IGNORE"); };
  EXPECT_EQ(err("exists", {{"path", "/"}}), "engine says no");
  EXPECT_EQ(err("open", {}), "engine says no");
}

TEST_F(FsCall, ArgumentsAreReadInOrder) {
  // /f doesn't exist here, yet the argument errors win: arguments are read before any lookup. With
  // a wrong content and no path, the path is named first. 1.0 and 420.0 don't count as integers,
  // and a missing len is reported as length, the other name it goes by.
  const std::tuple<const char*, Json, const char*> cases[] = {
      {"stat", Json::object(), "EINVAL missing string arg path"},
      {"stat", Json::array({"/"}), "EINVAL missing string arg path"},
      {"stat", {{"path", ""}}, "ENOENT empty path"},
      {"exists", {{"path", ""}}, "ENOENT empty path"},
      {"writeFile", {{"path", "/f"}}, "EINVAL missing string arg content"},
      {"writeFile", {{"content", 5}}, "EINVAL missing string arg path"},
      {"pread", {{"path", "/f"}, {"len", 1}}, "EINVAL missing integer arg offset"},
      {"pread", {{"path", "/f"}, {"offset", 1.0}}, "EINVAL missing integer arg offset"},
      {"pread", {{"path", "/f"}, {"offset", 0}}, "EINVAL missing integer arg length"},
      {"truncate", {{"path", "/f"}, {"len", "3"}}, "EINVAL missing integer arg length"},
      {"chmod", {{"path", "/"}, {"mode", 420.0}}, "EINVAL missing integer arg mode"},
      {"chown", {{"path", "/"}, {"uid", 1}}, "EINVAL missing integer arg gid"},
      {"utimes", {{"path", "/"}, {"atimeMs", 1}}, "EINVAL missing integer arg mtimeMs"},
      {"rename", {{"oldPath", "/"}}, "EINVAL missing string arg newPath"},
      {"link", {{"newPath", "/x"}}, "EINVAL missing string arg oldPath"},
      {"symlink", {{"path", "/l"}}, "EINVAL missing string arg target"},
      {"mkdir", {{"recursive", true}}, "EINVAL missing string arg path"},
  };
  for (auto& [op, args, text] : cases) EXPECT_EQ(err(op, args), text) << op << " " << args.dump();
}

TEST_F(FsCall, MissingPathsNameTheRightText) {
  ok("exists", {{"path", "/"}});
  // As sent for the operations that require the argument itself...
  for (auto op : {"stat", "lstat", "readFile", "removeFile", "removeDir", "readLink"})
    EXPECT_EQ(err(op, {{"path", "nope//x/."}}), "ENOENT no such file or directory: nope//x/.") << op;
  EXPECT_EQ(err("truncate", {{"path", "nope//x"}, {"len", 0}}), "ENOENT no such file or directory: nope//x");
  EXPECT_EQ(err("pread", {{"path", "nope//x"}, {"offset", 0}, {"len", 1}}),
            "ENOENT no such file or directory: nope//x");
  // ...normalised for the others.
  for (auto op : {"readDir", "readDirWithTypes"})
    EXPECT_EQ(err(op, {{"path", "nope//x/."}}), "ENOENT no such file or directory: /nope/x") << op;
  EXPECT_EQ(err("chmod", {{"path", "nope//x"}, {"mode", 1}}), "ENOENT no such file or directory: /nope/x");
  EXPECT_EQ(err("chown", {{"path", "nope//x"}, {"uid", 1}, {"gid", 1}}), "ENOENT no such file or directory: /nope/x");
  EXPECT_EQ(err("utimes", {{"path", "nope//x"}, {"atimeMs", 1}, {"mtimeMs", 1}}),
            "ENOENT no such file or directory: /nope/x");
  EXPECT_EQ(err("rename", {{"oldPath", "nope//x"}, {"newPath", "/y"}}), "ENOENT no such file or directory: /nope/x");
  EXPECT_EQ(err("link", {{"oldPath", "nope//x"}, {"newPath", "/y"}}), "ENOENT no such file or directory: /nope/x");
  // exists answers false for a missing path, though it still refuses an empty one.
  EXPECT_EQ(ok("exists", {{"path", "nope//x"}}), false);
}

TEST_F(FsCall, WriteFileNeedsItsParentAndStoresTheTextAsSent) {
  EXPECT_EQ(err("writeFile", {{"path", "/a/b.txt"}, {"content", b64("hello")}}),
            "ENOENT no such file or directory: /a");
  ok("mkdir", {{"path", "/a"}});
  // The row is keyed by the normalised path: written as a//b.txt, found as /a/b.txt.
  write("a//b.txt", "hello");
  auto r = row("/a/b.txt");
  EXPECT_EQ(r["content"], b64("hello"));
  // Size counts the decoded bytes, 5 for "hello", while the content column holds the base64 text.
  EXPECT_EQ(r["size"], 5);
  EXPECT_EQ(r["mode"], 33188);
  EXPECT_EQ(r["nlink"], 1);
  EXPECT_EQ(r["atime_ms"], r["birthtime_ms"]);
  EXPECT_EQ(read("/a/b.txt"), "hello");

  write("/a/empty", "");
  EXPECT_EQ(ok("readFile", {{"path", "/a/empty"}}), "");

  write("/f", "x");
  EXPECT_EQ(err("writeFile", {{"path", "/f/g"}, {"content", ""}}), "ENOTDIR parent is not a directory: /f");
  EXPECT_EQ(err("writeFile", {{"path", "/a/"}, {"content", ""}}), "EISDIR is a directory: /a");
  EXPECT_EQ(err("readFile", {{"path", "/a/."}}), "EISDIR is a directory: /a");
}

TEST_F(FsCall, OverwriteResetsModeAndKeepsBirth) {
  ok("exists", {{"path", "/"}});
  ok("writeFile", {{"path", "/f"}, {"content", b64("one")}, {"mode", 420}});
  EXPECT_EQ(row("/f")["mode"], 420);
  // Sets every row to small marker values, so the checks can tell what an overwrite keeps (atime
  // 1, birthtime 2) from what it sets anew (mtime, and nlink back to 1).
  ASSERT_TRUE(run(run_stmt(sql, "UPDATE korvane_fs_entries SET atime_ms = 1, birthtime_ms = 2, mtime_ms = 3, nlink = 5",
                           {})));
  write("/f", "second");
  auto r = row("/f");
  EXPECT_EQ(r["mode"], 33188);  // no mode given: the default, not the old one
  EXPECT_EQ(r["size"], 6);
  EXPECT_EQ(r["nlink"], 1);
  EXPECT_EQ(r["atime_ms"], 1);
  EXPECT_EQ(r["birthtime_ms"], 2);
  EXPECT_GT(r["mtime_ms"].get<std::int64_t>(), 3);
  // A mode that isn't an integer is ignored here and the default used, while chmod refuses the
  // same value.
  ok("writeFile", {{"path", "/f"}, {"content", b64("x")}, {"mode", 420.0}});
  EXPECT_EQ(row("/f")["mode"], 33188);

  EXPECT_TRUE(err("writeFile", {{"path", "/f"}, {"content", "not base64!"}})
                  .starts_with("EINVAL invalid base64 file content: "));
  // The bad content was refused before the write, so the earlier "x" is still there.
  EXPECT_EQ(read("/f"), "x");
}

TEST_F(FsCall, WriteFileReplacesASymbolicLink) {
  ok("exists", {{"path", "/"}});
  ok("symlink", {{"target", "/elsewhere"}, {"path", "/l"}});
  write("/l", "data");
  auto r = row("/l");
  EXPECT_TRUE(r["symlink_target"].is_null());
  EXPECT_EQ(r["mode"], 33188);
  EXPECT_EQ(err("readLink", {{"path", "/l"}}), "EINVAL not a symbolic link: /l");
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/", "/l"}));  // the target was not followed
}

TEST_F(FsCall, CreateFileExclusive) {
  ok("exists", {{"path", "/"}});
  ok("createFileExclusive", {{"path", "/n"}, {"content", b64("abc")}, {"mode", 384}});
  EXPECT_EQ(row("/n")["mode"], 384);
  EXPECT_EQ(read("/n"), "abc");
  // The existing row is found before the content or the parent is looked at.
  EXPECT_EQ(err("createFileExclusive", {{"path", "//n"}, {"content", "!"}}), "EEXIST file exists: /n");
  EXPECT_EQ(err("createFileExclusive", {{"path", "/d/n"}, {"content", ""}}), "ENOENT no such file or directory: /d");
  // "QQ" lacks its padding. The check runs before the insert, so no /m row is left.
  EXPECT_TRUE(err("createFileExclusive", {{"path", "/m"}, {"content", "QQ"}})
                  .starts_with("EINVAL invalid base64 file content: "));
  EXPECT_TRUE(row("/m").is_null());
}

TEST_F(FsCall, SymbolicLinksAreNeverFollowed) {
  ok("exists", {{"path", "/"}});
  // The target is kept as the text sent, not normalised; the link's size is that text's length, 4
  // for "../x".
  ok("symlink", {{"target", "../x"}, {"path", "/l"}});
  auto r = row("/l");
  EXPECT_EQ(r["symlink_target"], "../x");
  EXPECT_EQ(r["size"], 4);
  EXPECT_EQ(r["mode"], 41471);
  EXPECT_EQ(ok("readLink", {{"path", "/l"}}), "../x");
  // Reading a link gives its own empty content, neither the target's nor an error.
  EXPECT_EQ(ok("readFile", {{"path", "/l"}}), "");
  EXPECT_EQ(ok("exists", {{"path", "/l"}}), true);
  for (auto op : {"stat", "lstat"}) {
    auto st = ok(op, {{"path", "/l"}});
    EXPECT_EQ(st["isSymbolicLink"], true);
    EXPECT_EQ(st["size"], 4);
  }
  EXPECT_EQ(err("symlink", {{"target", "y"}, {"path", "/l"}}), "EEXIST file exists: /l");
  EXPECT_EQ(err("symlink", {{"target", "y"}, {"path", "/no/l"}}), "ENOENT no such file or directory: /no");
  EXPECT_EQ(err("readLink", {{"path", "/"}}), "EINVAL not a symbolic link: /");
}

TEST_F(FsCall, PreadReturnsTheClampedRange) {
  ok("exists", {{"path", "/"}});
  write("/f", "0123456789");
  // The range is cut to the 10 bytes: offset 8 with len 5 gives "89", and an offset at or past the
  // end gives nothing. With the largest len, offset + len would overflow a 64-bit integer, so the
  // end can't come from a plain signed sum.
  const std::tuple<Json, std::string> cases[] = {
      {{{"offset", 0}, {"len", 3}}, "012"},
      {{{"offset", 8}, {"len", 5}}, "89"},
      {{{"offset", 10}, {"len", 5}}, ""},
      {{{"offset", 20}, {"len", 1}}, ""},
      {{{"offset", 2}, {"length", 2}}, "23"},
      {{{"offset", 9}, {"len", std::numeric_limits<std::int64_t>::max()}}, "9"},
      {{{"offset", 1}, {"len", 0}}, ""},
  };
  // Copied, not bound by reference, so that the path can be added to each case's arguments.
  for (auto [args, bytes] : cases) {
    args["path"] = "/f";
    EXPECT_EQ(ok("pread", args), b64(bytes)) << args.dump();
  }
  // Offsets are checked before the path is looked up.
  EXPECT_EQ(err("pread", {{"path", "/missing"}, {"offset", -1}, {"len", 1}}), "EINVAL negative pread offset or length");
  EXPECT_EQ(err("pread", {{"path", "/f"}, {"offset", 0}, {"len", -1}}), "EINVAL negative pread offset or length");
  EXPECT_EQ(err("pread", {{"path", "/"}, {"offset", 0}, {"len", 1}}), "EISDIR is a directory: /");
  ok("symlink", {{"target", "/f"}, {"path", "/l"}});
  EXPECT_EQ(ok("pread", {{"path", "/l"}, {"offset", 0}, {"len", 9}}), "");
}

// Every window of contents of every length modulo three, against decoding
// the whole text and encoding the window again.
TEST(Base64Window, EveryWindowMatchesTheWholeDecode) {
  // Sizes up to 10 cover whole groups and both kinds of padding; offsets and lengths run two past
  // the end to cover clamping.
  for (std::size_t size = 0; size <= 10; ++size) {
    std::vector<std::uint8_t> bytes(size);
    // 29 is odd, so the bytes all differ, and a non-empty window shifted by one can't match by
    // chance. The subtraction wraps: byte 9 is 247 - 261, kept as 242.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0xF7 - 29 * i);
    const std::string text = util::base64_encode(bytes);
    for (std::int64_t offset = 0; offset <= static_cast<std::int64_t>(size) + 2; ++offset)
      for (std::int64_t len = 0; len <= static_cast<std::int64_t>(size) + 2; ++len) {
        // The offset is clamped first, then the end: size 4, offset 3, len 5 gives from 3 and to
        // 4; offset 6 gives an empty window.
        const auto from = std::min<std::size_t>(static_cast<std::size_t>(offset), size);
        const auto to = std::min<std::size_t>(size, from + static_cast<std::size_t>(len));
        const std::span<const std::uint8_t> window(bytes.data() + from, to - from);
        EXPECT_EQ(base64_window(text, offset, len), util::base64_encode(window))
            << "size " << size << " offset " << offset << " len " << len;
      }
  }
}

// Damage anywhere fails the read as a whole decode would, even outside the window.
TEST(Base64Window, DamagedContentFailsWhereverTheWindowIs) {
  // In order: a foreign character, a stray ninth character, unused bits set before the padding,
  // and padding in the middle. The first three leave the opening group intact, so the window at 0
  // must fail for damage it doesn't touch.
  for (const std::string text : {"QUJD!EVG", "QUJDREVG=", "QUJDREV=", "QUI=REVG"}) {
    auto whole = decode_content(text);
    ASSERT_FALSE(whole) << text;
    EXPECT_EQ(base64_window(text, 0, 3), std::unexpected(whole.error())) << text;
    EXPECT_EQ(base64_window(text, 4, 1), std::unexpected(whole.error())) << text;
  }
}

TEST_F(FsCall, TruncateCutsOrZeroExtends) {
  ok("exists", {{"path", "/"}});
  write("/f", "ab");
  ok("truncate", {{"path", "/f"}, {"len", 5}});
  // The explicit length 5 keeps the zero bytes, which a plain C string would lose.
  EXPECT_EQ(read("/f"), std::string("ab\0\0\0", 5));
  EXPECT_EQ(row("/f")["size"], 5);
  ok("truncate", {{"path", "/f"}, {"length", 1}});
  EXPECT_EQ(read("/f"), "a");
  ok("truncate", {{"path", "/f"}, {"len", 0}});
  EXPECT_EQ(row("/f")["content"], "");
  EXPECT_EQ(row("/f")["size"], 0);

  EXPECT_EQ(err("truncate", {{"path", "/f"}, {"len", -1}}), "EINVAL negative truncate length");
  EXPECT_EQ(err("truncate", {{"path", "/"}, {"len", 0}}), "EISDIR is a directory: /");

  ok("symlink", {{"target", "t"}, {"path", "/l"}});
  // Works on the link's own row: its content becomes two zero bytes, and its target stays and
  // isn't followed.
  ok("truncate", {{"path", "/l"}, {"len", 2}});
  EXPECT_EQ(row("/l")["symlink_target"], "t");
  EXPECT_EQ(row("/l")["content"], b64(std::string(2, '\0')));
}

TEST_F(FsCall, TruncateRefusesLengthsItCannotBuild) {
  ok("exists", {{"path", "/"}});
  write("/big", "keep");
  // One past the limit, and the largest integer, which shows that the number is checked before any
  // content of that length is built. The error names the normalised path.
  for (std::int64_t len : {MAX_TRUNCATE_LEN + 1, std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(err("truncate", {{"path", "//big"}, {"len", len}}), "EFBIG file too large: /big");
  EXPECT_EQ(read("/big"), "keep");
}

TEST_F(FsCall, MkdirAndCreateDir) {
  ok("exists", {{"path", "/"}});
  // The root accepts a plain mkdir too; the existing /a below accepts it only with recursive.
  ok("mkdir", {{"path", "/"}});
  ok("mkdir", {{"path", "/"}, {"recursive", true}});
  ok("mkdir", {{"path", "/a"}});
  EXPECT_EQ(row("/a")["mode"], 16877);
  EXPECT_EQ(row("/a")["nlink"], 2);
  EXPECT_EQ(err("mkdir", {{"path", "/a"}}), "EEXIST file exists: /a");
  ok("mkdir", {{"path", "/a"}, {"recursive", true}});
  // Just the JSON value true turns recursion on; 1 and "true" count as not set.
  for (const Json& not_true : {Json(1), Json("true"), Json(false)})
    EXPECT_EQ(err("mkdir", {{"path", "/x/y"}, {"recursive", not_true}}), "ENOENT no such file or directory: /x");

  // The mode given goes to every directory made on the way, not just the last.
  ok("mkdir", {{"path", "x/y/z"}, {"recursive", true}, {"mode", 448}});
  for (auto p : {"/x", "/x/y", "/x/y/z"}) EXPECT_EQ(row(p)["mode"], 448) << p;

  write("/f", "");
  EXPECT_EQ(err("mkdir", {{"path", "/f"}, {"recursive", true}}), "EEXIST file exists: /f");
  // The walk stops at the first ancestor that isn't a directory, so the error names /f and not
  // /f/g.
  EXPECT_EQ(err("mkdir", {{"path", "/f/g/h"}, {"recursive", true}}), "ENOTDIR parent is not a directory: /f");
  EXPECT_EQ(err("mkdir", {{"path", "/f/g"}}), "ENOTDIR parent is not a directory: /f");

  ok("createDir", {{"path", "/c"}, {"mode", 493}});
  EXPECT_EQ(row("/c")["mode"], 493);
  // createDir takes no notice of recursive: an existing directory stays an error.
  EXPECT_EQ(err("createDir", {{"path", "/c"}, {"recursive", true}}), "EEXIST file exists: /c");
  EXPECT_EQ(err("createDir", {{"path", "/p/q"}}), "ENOENT no such file or directory: /p");
}

TEST_F(FsCall, ReadDirListsOnlyDirectChildren) {
  ok("exists", {{"path", "/"}});
  // _ and % are wildcards in SQL LIKE, and SQLite's LIKE ignores ASCII case by default, so a
  // listing of /a_b, /a% or /a by pattern could pick up the neighbours' children.
  for (auto d : {"/a_b", "/axb", "/A", "/a", "/a%"}) ok("mkdir", {{"path", d}});
  write("/a_b/own", "");
  write("/axb/other", "");
  write("/A/upper", "");
  write("/a/lower", "");
  ok("symlink", {{"target", "x"}, {"path", "/a/link"}});
  ok("mkdir", {{"path", "/a/sub"}});
  write("/a/sub/deep", "");

  // Names come in byte order: "A" before "a", and "%" before "_" before "x".
  EXPECT_EQ(ok("readDir", {{"path", "/"}}), Json({"A", "a", "a%", "a_b", "axb"}));
  EXPECT_EQ(ok("readDir", {{"path", "/a_b"}}), Json({"own"}));
  EXPECT_EQ(ok("readDir", {{"path", "/a%/"}}), Json::array());
  EXPECT_EQ(ok("readDir", {{"path", "a"}}), Json({"link", "lower", "sub"}));
  EXPECT_EQ(ok("readDirWithTypes", {{"path", "/a"}}),
            Json::parse(R"([{"isDirectory":false,"isSymbolicLink":true,"name":"link"},
                            {"isDirectory":false,"isSymbolicLink":false,"name":"lower"},
                            {"isDirectory":true,"isSymbolicLink":false,"name":"sub"}])"));
  EXPECT_EQ(err("readDir", {{"path", "/a/lower"}}), "ENOTDIR not a directory: /a/lower");
  EXPECT_EQ(err("readDirWithTypes", {{"path", "/a//link"}}), "ENOTDIR not a directory: /a/link");
}

TEST_F(FsCall, RemoveFileAndRemoveDir) {
  ok("exists", {{"path", "/"}});
  ok("mkdir", {{"path", "/d"}});
  write("/d/f", "x");
  ok("symlink", {{"target", "/d/f"}, {"path", "/l"}});

  EXPECT_EQ(err("removeDir", {{"path", "/"}}), "EBUSY cannot remove root directory");
  EXPECT_EQ(err("removeDir", {{"path", "/d/"}}), "ENOTEMPTY directory not empty: /d");
  EXPECT_EQ(err("removeDir", {{"path", "/d/f"}}), "ENOTDIR not a directory: /d/f");
  EXPECT_EQ(err("removeFile", {{"path", "/d"}}), "EISDIR is a directory: /d");

  ok("removeFile", {{"path", "/l"}});
  EXPECT_TRUE(row("/d/f").is_object());  // a link's removal leaves its target
  ok("removeFile", {{"path", "d//f"}});
  ok("removeDir", {{"path", "/d"}});
  EXPECT_EQ(all_paths(), std::vector<std::string>{"/"});
}

TEST_F(FsCall, RenameMovesASubtree) {
  ok("exists", {{"path", "/"}});
  ok("mkdir", {{"path", "/d/s"}, {"recursive", true}});
  write("/d/f", "f");
  write("/d/s/g", "g");
  // Siblings that a loose prefix match on /d would catch: a longer name, another case, and a name
  // with a LIKE wildcard. Their rows must stay where they are.
  ok("mkdir", {{"path", "/dx"}});
  ok("mkdir", {{"path", "/D"}});
  write("/D/big", "other");
  ok("mkdir", {{"path", "/d_"}});
  write("/d_/u", "u");
  // With ctime at 1 everywhere, the rows a rename touched show a later time and the others keep 1.
  ASSERT_TRUE(run(run_stmt(sql, "UPDATE korvane_fs_entries SET ctime_ms = 1", {})));

  ok("rename", {{"oldPath", "/d"}, {"newPath", "/e"}});
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/", "/D", "/D/big", "/d_", "/d_/u", "/dx", "/e", "/e/f", "/e/s",
                                                   "/e/s/g"}));
  for (auto p : {"/e", "/e/f", "/e/s", "/e/s/g"}) EXPECT_GT(row(p)["ctime_ms"].get<std::int64_t>(), 1) << p;
  EXPECT_EQ(row("/D/big")["ctime_ms"], 1);
  EXPECT_EQ(read("/e/s/g"), "g");

  // Refused because the target lies below /e/; /ex further down merely begins with the same
  // letters and is allowed.
  EXPECT_EQ(err("rename", {{"oldPath", "/e"}, {"newPath", "/e/s/x"}}), "EINVAL cannot move directory into itself");
  EXPECT_EQ(err("rename", {{"oldPath", "/"}, {"newPath", "/z"}}), "EBUSY cannot rename root directory");
  EXPECT_EQ(err("rename", {{"oldPath", "/e"}, {"newPath", "/q/r"}}), "ENOENT no such file or directory: /q");
  ok("rename", {{"oldPath", "/e"}, {"newPath", "/ex"}});  // a sibling that shares the prefix
  EXPECT_EQ(read("/ex/f"), "f");
}

TEST_F(FsCall, RenameOntoAnExistingEntry) {
  ok("exists", {{"path", "/"}});
  write("/a", "new");
  write("/b", "old");
  ok("rename", {{"oldPath", "/a"}, {"newPath", "/b"}});
  EXPECT_EQ(read("/b"), "new");
  EXPECT_TRUE(row("/a").is_null());

  ok("mkdir", {{"path", "/full"}});
  write("/full/x", "");
  EXPECT_EQ(err("rename", {{"oldPath", "/b"}, {"newPath", "full/"}}), "ENOTEMPTY target directory not empty: /full");
  ok("mkdir", {{"path", "/empty"}});
  ok("rename", {{"oldPath", "/b"}, {"newPath", "/empty"}});  // a file may replace an empty directory
  EXPECT_EQ(read("/empty"), "new");
  // /full moves with its child, so /empty turns from a file into a directory that holds x.
  ok("rename", {{"oldPath", "/full"}, {"newPath", "/empty"}});  // and a directory a file
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/", "/empty", "/empty/x"}));
}

TEST_F(FsCall, RenameOntoItselfKeepsTheEntry) {
  ok("exists", {{"path", "/"}});
  write("/f", "contents");
  ok("mkdir", {{"path", "/d"}});
  write("/d/child", "c");
  // Source and target are one row here, in the next two calls after normalising. Removing the
  // target before the move, as a rename onto another entry does, would delete the entry itself.
  ok("rename", {{"oldPath", "/f"}, {"newPath", "/f"}});
  ok("rename", {{"oldPath", "f"}, {"newPath", "/./f/"}});
  ok("rename", {{"oldPath", "/d"}, {"newPath", "/d/."}});
  EXPECT_EQ(read("/f"), "contents");
  EXPECT_EQ(read("/d/child"), "c");
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/", "/d", "/d/child", "/f"}));
  // Naming the same missing path twice is still ENOENT, so a rename onto itself doesn't succeed
  // without looking for the source.
  EXPECT_EQ(err("rename", {{"oldPath", "/gone"}, {"newPath", "/gone"}}), "ENOENT no such file or directory: /gone");
}

TEST_F(FsCall, RenameStopsAtAFailedMove) {
  ok("exists", {{"path", "/"}});
  ok("mkdir", {{"path", "/d"}});
  write("/d/f", "");
  // Refuses the statement that changes paths, so the test sees that its error reaches the caller.
  sql.fail_if = [](const std::string& s) { return s.starts_with("UPDATE korvane_fs_entries SET path"); };
  EXPECT_EQ(err("rename", {{"oldPath", "/d"}, {"newPath", "/e"}}), "engine says no");
}

// Rows whose parent row is missing.
std::vector<std::string> orphans(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // The root has no parent and is skipped; each other path needs its parent in the same list.
  for (const auto& p : paths)
    if (auto parent = parent_path(p); parent && std::find(paths.begin(), paths.end(), *parent) == paths.end())
      out.push_back(p);
  return out;
}

TEST_F(FsCall, RenameMovesTheSubtreeInOneStatement) {
  ok("exists", {{"path", "/"}});
  ok("mkdir", {{"path", "/d/s"}, {"recursive", true}});
  for (int i = 0; i < 30; ++i) write("/d/f" + std::to_string(i), "x");
  write("/d/s/g", "g");

  // A write failing anywhere in the move leaves the subtree whole, at one place.
  int writes = 0;
  // Refuses the second UPDATE of the move. A move in one UPDATE doesn't get that far, while one
  // UPDATE per row would stop half-way. The count rises for UPDATE statements alone, because &&
  // skips the rest for others.
  sql.fail_if = [&](const std::string& s) { return s.starts_with("UPDATE") && ++writes == 2; };
  (void)call("rename", {{"oldPath", "/d"}, {"newPath", "/e"}});
  sql.fail_if = nullptr;
  auto paths = all_paths();
  EXPECT_EQ(orphans(paths), std::vector<std::string>{});
  auto under = [&](const std::string& root) {
    return std::count_if(paths.begin(), paths.end(),
                         [&](const std::string& p) { return p == root || p.starts_with(root + "/"); });
  };
  // /d, /d/s, /d/s/g and the 30 files make 33 rows, and the next check wants them all at one of
  // the two places.
  EXPECT_EQ(under("/d") + under("/e"), 33);
  EXPECT_TRUE(under("/d") == 0 || under("/e") == 0) << under("/d") << " rows under /d, " << under("/e") << " under /e";

  // Onto an existing file: its DELETE, then the one UPDATE.
  const std::string at = under("/d") ? "/d" : "/e";
  write("/t", "old");
  // Forgets the earlier statements, so the list holds what this rename ran.
  sql.calls.clear();
  ok("rename", {{"oldPath", at}, {"newPath", "/t"}});
  std::vector<std::string> statements;
  // DELETE and UPDATE both have six letters, so the prefix names the statement; statements of
  // other kinds are left out.
  for (const auto& c : sql.calls)
    if (c.sql.starts_with("UPDATE") || c.sql.starts_with("DELETE")) statements.push_back(c.sql.substr(0, 6));
  EXPECT_EQ(statements, (std::vector<std::string>{"DELETE", "UPDATE"}));
  EXPECT_EQ(orphans(all_paths()), std::vector<std::string>{});
  EXPECT_EQ(read("/t/s/g"), "g");
  EXPECT_EQ(read("/t/f29"), "x");
}

TEST_F(FsCall, RenameMatchesThePrefixByteForByte) {
  ok("exists", {{"path", "/"}});
  // Each neighbour would match a pattern built from /a_ or /a%, or differs in case alone; a rename
  // must move the named directory's rows and no others.
  for (auto d : {"/a_", "/ab", "/a%", "/A_", "/a_b", "/a_%"}) ok("mkdir", {{"path", d}});
  for (auto f : {"/a_/own", "/ab/x", "/a%/y", "/A_/z", "/a_b/w", "/a_%/v"}) write(f, f);
  // A name with two-byte letters must come through the rewritten path unchanged.
  ok("mkdir", {{"path", "/a_/sub/\xc3\xa9t\xc3\xa9"}, {"recursive", true}});
  write("/a_/sub/\xc3\xa9t\xc3\xa9/f", "utf8");

  ok("rename", {{"oldPath", "/a_"}, {"newPath", "/m"}});
  ok("rename", {{"oldPath", "/a%"}, {"newPath", "/n"}});
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/", "/A_", "/A_/z", "/a_%", "/a_%/v", "/a_b", "/a_b/w", "/ab",
                                                   "/ab/x", "/m", "/m/own", "/m/sub", "/m/sub/\xc3\xa9t\xc3\xa9",
                                                   "/m/sub/\xc3\xa9t\xc3\xa9/f", "/n", "/n/y"}));
  EXPECT_EQ(read("/m/sub/\xc3\xa9t\xc3\xa9/f"), "utf8");
}

TEST_F(FsCall, PathsWithNulBytesOrOverLinuxLimitsAreRefusedBeforeAnyWrite) {
  using namespace std::string_literals;
  ok("mkdir", {{"path", "/etc/korvane"}, {"recursive", true}});
  const std::string long_name(256, 'n');
  std::string deep;
  // 20000 bytes, well over the 4096 a path may have.
  for (int i = 0; i < 10000; ++i) deep += "/a";
  const auto nul = "/etc/korvane\0x"s;
  const std::pair<std::pair<std::string_view, Json>, std::string> cases[] = {
      {{"writeFile", {{"path", nul}, {"content", b64("x")}}}, "EINVAL invalid argument: " + nul},
      {{"mkdir", {{"path", "/proc\0"s}}}, "EINVAL invalid argument: /proc\0"s},
      {{"rename", {{"oldPath", "/etc"}, {"newPath", "/e\0"s}}}, "EINVAL invalid argument: /e\0"s},
      {{"symlink", {{"target", "x"}, {"path", "/" + long_name}}}, "ENAMETOOLONG file name too long: /" + long_name},
      {{"mkdir", {{"path", deep}, {"recursive", true}}}, "ENAMETOOLONG file name too long: " + deep},
  };
  // From here to the check below, the list holds the statements of the refused calls alone, which
  // must be none but the root's.
  sql.calls.clear();
  for (const auto& [c, text] : cases) EXPECT_EQ(err(c.first, c.second), text) << c.first;
  for (const auto& c : sql.calls) EXPECT_TRUE(c.sql.starts_with("INSERT OR IGNORE")) << c.sql;  // the root only
  EXPECT_EQ(ok("readDir", {{"path", "/etc/korvane"}}), Json::array());
}

TEST_F(FsCall, HardLinksCopyTheEntry) {
  ok("exists", {{"path", "/"}});
  ok("writeFile", {{"path", "/f"}, {"content", b64("abc")}, {"mode", 416}});
  ok("link", {{"oldPath", "/f"}, {"newPath", "/g"}});
  auto g = row("/g");
  EXPECT_EQ(g["content"], b64("abc"));
  EXPECT_EQ(g["mode"], 416);
  EXPECT_EQ(g["size"], 3);
  // The count goes up on the source while the copy starts at 1; they are separate rows, so the two
  // counts differ.
  EXPECT_EQ(g["nlink"], 1);
  EXPECT_EQ(row("/f")["nlink"], 2);
  write("/g", "changed");
  EXPECT_EQ(read("/f"), "abc");  // the rows share nothing afterwards

  ok("symlink", {{"target", "t"}, {"path", "/l"}});
  ok("link", {{"oldPath", "/l"}, {"newPath", "/l2"}});
  EXPECT_EQ(ok("readLink", {{"path", "/l2"}}), "t");

  EXPECT_EQ(err("link", {{"oldPath", "/f"}, {"newPath", "/g"}}), "EEXIST file exists: /g");
  EXPECT_EQ(err("link", {{"oldPath", "/"}, {"newPath", "/r"}}), "EPERM cannot hard-link directory: /");
  EXPECT_EQ(err("link", {{"oldPath", "/f"}, {"newPath", "/no/g"}}), "ENOENT no such file or directory: /no");
}

TEST_F(FsCall, MetadataUpdates) {
  ok("exists", {{"path", "/"}});
  write("/f", "x");
  ASSERT_TRUE(run(run_stmt(sql, "UPDATE korvane_fs_entries SET ctime_ms = 1", {})));
  ok("chmod", {{"path", "/f"}, {"mode", 420}});
  EXPECT_EQ(row("/f")["mode"], 420);
  EXPECT_GT(row("/f")["ctime_ms"].get<std::int64_t>(), 1);
  // -1 is stored as given; it doesn't mean "leave unchanged" as in the chown system call.
  ok("chown", {{"path", "f"}, {"uid", 1000}, {"gid", -1}});
  EXPECT_EQ(row("/f")["uid"], 1000);
  EXPECT_EQ(row("/f")["gid"], -1);
  // Sets ctime back so the check after utimes can't pass on the change made by chmod or chown.
  ASSERT_TRUE(run(run_stmt(sql, "UPDATE korvane_fs_entries SET ctime_ms = 1", {})));
  ok("utimes", {{"path", "/f"}, {"atimeMs", 1700000000123}, {"mtimeMs", -5}});
  auto r = row("/f");
  EXPECT_EQ(r["atime_ms"], 1700000000123);
  EXPECT_EQ(r["mtime_ms"], -5);
  EXPECT_GT(r["ctime_ms"].get<std::int64_t>(), 1);

  // Resolves the text alone: none of these paths exists, and no row is made for them.
  EXPECT_EQ(ok("realpath", {{"path", "/a/./b/../c"}}), "/a/c");
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/", "/f"}));
}

TEST(StatJson, DerivedMembers) {
  FsEntry e;
  e.path = "a";
  e.mode = 33188;
  e.atime_ms = 1700000000123;
  e.mtime_ms = -1;
  e.ctime_ms = 999;
  e.birthtime_ms = 1000;
  e.symlink_target = "t";
  e.nlink = 3;
  auto st = stat_json(e);
  EXPECT_EQ(st.size(), 19u);
  // The inode number is a hash of the path, so the same path gives the same number without a
  // stored one.
  EXPECT_EQ(st["ino"], 0xaf63dc4c8601ec8cULL);  // FNV-1a 64 of "a"
  // Milliseconds past the second, times 1000000: 1700000000123 leaves 123. The remainder keeps its
  // sign, so -1 gives -1000000, and 1000 leaves 0.
  EXPECT_EQ(st["atimeNsec"], 123000000);
  EXPECT_EQ(st["mtimeNsec"], -1000000);
  EXPECT_EQ(st["ctimeNsec"], 999000000);
  EXPECT_EQ(st["birthtimeNsec"], 0);
  // Follows from the target being set; the mode here is a regular file's.
  EXPECT_EQ(st["isSymbolicLink"], true);
  EXPECT_EQ(st["isDirectory"], false);
  EXPECT_EQ(st["dev"], 0);
  EXPECT_EQ(st["rdev"], 0);
  EXPECT_EQ(st["nlink"], 3);
  // Size over 512, rounded up: 513 needs 2. The largest size gives 2^54; adding 511 to it before
  // dividing would overflow.
  const std::pair<std::int64_t, std::int64_t> blocks[] = {
      {0, 0}, {1, 1}, {512, 1}, {513, 2}, {std::numeric_limits<std::int64_t>::max(), 18014398509481984}};
  for (auto [size, want] : blocks) {
    e.size = size;
    EXPECT_EQ(stat_json(e)["blocks"], want) << size;
  }
}

}  // namespace
}  // namespace korvane::persistence::testing
