// The file actions over a guest file system in memory: argument forms,
// reply shapes, path checks and what reaches the VM.
#include "action_fixture.hpp"

namespace korvane::plugin::testing {
namespace {

using FileActions = ActionTest;

TEST_F(FileActions, WriteFileContentForms) {
  // Text, a CBOR byte string and a tagged base64 pair must all store the same two bytes; "aGk=" is
  // base64 for "hi".
  const CborValue good[] = {"hi", CborBytes{bytes_of("hi")}, CborArray{"$Uint8Array", "aGk="}};
  for (const auto& content : good) {
    // Without this, the file left by the previous form could hide a write that did nothing.
    vm_.files.clear();
    EXPECT_EQ(ok("writeFile", CborArray{"/f", content}), "null");
    EXPECT_EQ(vm_.files["/f"], bytes_of("hi"));
  }
  // In order: base64 without its padding, a payload that is not text, an unknown tag, a number, a
  // map, a pair with an extra element and a pair without its payload. The pair must match exactly,
  // and no failed form falls back to another reading.
  const CborValue bad[] = {CborArray{"$Uint8Array", "aGk"}, CborArray{"$Uint8Array", 5}, CborArray{"x", "aGk="}, 7,
                           CborMap{}, CborArray{"$Uint8Array", "aGk=", "x"}, CborArray{"$Uint8Array"}};
  for (const auto& content : bad) {
    auto text = err("writeFile", CborArray{"/f", content});
    EXPECT_TRUE(text.ends_with("data did not match any variant of untagged enum WriteFileContent")) << text;
  }
}

TEST_F(FileActions, ReadFileAnswersBytesNeverText) {
  vm_.files["/t"] = bytes_of("hello");
  vm_.files["/empty"] = {};
  EXPECT_EQ(ok("readFile", CborArray{"/t"}), R"(["$Uint8Array","aGVsbG8="])");
  // An empty file is a success with empty base64, which keeps it apart from the missing file
  // below, where the action fails.
  EXPECT_EQ(ok("readFile", CborArray{"/empty"}), R"(["$Uint8Array",""])");
  EXPECT_EQ(err("readFile", CborArray{"/missing"}), "kernel error [ENOENT]: ENOENT: /missing");
  ASSERT_FALSE(logs().empty());
  // The log line is the caller's error text behind a fixed prefix.
  EXPECT_EQ(logs().back().text, "korvane action failed: kernel error [ENOENT]: ENOENT: /missing");
}

TEST_F(FileActions, PathChecksComeBeforeTheGuest) {
  struct Case {
    std::string action;
    CborValue args;
    std::string text;
  };
  // Three rules are covered: a path must be absolute, must be normalized (no doubled slash, "." or
  // ".." part), and must not be in a read-only place if the action changes it. For move, the
  // destination is checked as well as the source: "/a" is fine here and "/proc" is what fails.
  const Case cases[] = {
      {"stat", CborArray{""}, "Path must be absolute: "},
      {"exists", CborArray{"a/b"}, "Path must be absolute: a/b"},
      {"readdir", CborArray{"//a"}, "Path must be normalized: //a"},
      {"deleteFile", CborArray{"/a/./b"}, "Path must be normalized: /a/./b"},
      {"readFile", CborArray{"/a/../b"}, "Path must be normalized: /a/../b"},
      {"mkdir", CborArray{"/proc/x"}, "Path is read-only: /proc/x"},
      {"writeFile", CborArray{"/etc/korvane", "x"}, "Path is read-only: /etc/korvane"},
      {"move", CborArray{"/a", "/proc"}, "Path is read-only: /proc"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.action, c.args), c.text) << c.action;
  // Must run before the successful stat below; it shows that no refused path led to a guest file
  // system call.
  EXPECT_TRUE(vm_.fs_calls.empty());
  // A trailing "/" passes.
  EXPECT_EQ(ok("stat", CborArray{"/"}).substr(0, 16), R"({"mode":16877,"s)");
}

TEST_F(FileActions, StatIsTheFullRecord) {
  vm_.files["/f"] = bytes_of("abc");
  // Comparing the whole text pins the key order and the number kinds too: the four times are
  // floats (1500.0), while size and the other counters are integers. The size of 3 comes from
  // "abc".
  EXPECT_EQ(ok("stat", CborArray{"/f"}),
            R"({"mode":33188,"size":3,"blocks":0,"dev":0,"rdev":0,"isDirectory":false,"isSymbolicLink":false,)"
            R"("atimeMs":0.0,"mtimeMs":1500.0,"ctimeMs":0.0,"birthtimeMs":0.0,"ino":0,"nlink":0,"uid":0,"gid":0})");
}

TEST_F(FileActions, DeleteFileRecursiveFlag) {
  struct Case {
    CborValue args;
    bool recursive;
  };
  // An absent, null or empty options argument means not recursive. The last case gives the options
  // as an array, where position replaces the key, so [true] equals {"recursive": true}.
  const Case cases[] = {
      {CborArray{"/a"}, false},
      {CborArray{"/a", nullptr}, false},
      {CborArray{"/a", CborMap{}}, false},
      {CborArray{"/a", CborMap{{"recursive", false}}}, false},
      {CborArray{"/a", CborMap{{"recursive", true}}}, true},
      {CborArray{"/a", CborArray{true}}, true},
  };
  for (const auto& c : cases) {
    vm_.files["/a"] = {};
    // Drops the calls of the previous case, so that entry 0 below belongs to this one.
    vm_.fs_calls.clear();
    EXPECT_EQ(ok("deleteFile", c.args), "null");
    ASSERT_EQ(vm_.fs_calls.size(), 1u);
    EXPECT_EQ(vm_.fs_calls[0].recursive, c.recursive);
    EXPECT_EQ(vm_.fs_calls[0].operation, protocol::GuestFilesystemOperation::Remove);
  }
  // The shorter form's error is reported.
  auto text = err("deleteFile", CborArray{"/a", CborMap{{"recursive", "yes"}}});
  // The real trouble is the text "yes" where a bool belongs, but the one-argument form is tried
  // afterwards and its complaint about the count is what the caller sees.
  EXPECT_TRUE(text.ends_with("expected tuple action payload with 1 elements, got 2")) << text;
}

TEST_F(FileActions, BatchesReportPerItem) {
  vm_.files["/ok"] = bytes_of("1");
  // The action succeeds even though two items fail. Results keep the order of the request, and
  // each carries either content or an error, never both.
  EXPECT_EQ(ok("readFiles", CborArray{CborValue(CborArray{"/ok", "/missing", "rel"})}),
            R"([{"path":"/ok","content":["$Uint8Array","MQ=="]},)"
            R"({"path":"/missing","error":"kernel error [ENOENT]: ENOENT: /missing"},)"
            R"({"path":"rel","error":"Path must be absolute: rel"}])");
  EXPECT_EQ(ok("readFiles", CborArray{CborValue(CborArray{})}), "[]");

  // The first entry is a map, the second an array of path and content; both forms may stand in one
  // list.
  const CborValue entries = CborArray{CborValue(CborMap{{"path", "/etc/korvane/x"}, {"content", "a"}}),
                                      CborValue(CborArray{"/new/dir/f", "b"})};
  EXPECT_EQ(ok("writeFiles", CborArray{entries}),
            R"([{"path":"/etc/korvane/x","success":false,"error":"Path is read-only: /etc/korvane/x"},)"
            R"({"path":"/new/dir/f","success":true}])");
  // "/new/dir" was never created by this test, so the batch write makes missing parents itself,
  // unlike the single writeFile.
  EXPECT_EQ(vm_.files["/new/dir/f"], bytes_of("b"));
  // One bad entry fails the whole decoding: nothing is written.
  vm_.files.clear();
  auto text = err("writeFiles", CborArray{CborValue(CborArray{CborValue(CborArray{"/a", "x"}), CborValue(CborArray{"/b"})})});
  EXPECT_TRUE(text.find("invalid length 1, expected struct WriteFilesEntryArg with 2 elements") != std::string::npos)
      << text;
  // "/a" was a valid entry ahead of the bad one; its absence shows that the whole list is decoded
  // before the first write.
  EXPECT_TRUE(vm_.files.empty());
}

TEST_F(FileActions, WriteFileNeedsItsParent) {
  // The error names the file that was asked for, not the missing parent directory.
  EXPECT_EQ(err("writeFile", CborArray{"/no/f", "x"}), "kernel error [ENOENT]: ENOENT: /no/f");
  EXPECT_EQ(ok("mkdir", CborArray{"/no"}), "null");
  EXPECT_EQ(ok("mkdir", CborArray{"/no"}), "null");  // existing: no error
  // The same write as the first one, which now succeeds only because mkdir has made the parent.
  EXPECT_EQ(ok("writeFile", CborArray{"/no/f", "x"}), "null");
}

TEST_F(FileActions, ListingsAndTheirMissingCases) {
  vm_.dirs.insert("/d");
  vm_.dirs.insert("/empty");
  vm_.files["/d/f"] = bytes_of("xy");
  EXPECT_EQ(ok("readdir", CborArray{"/d"}), R"(["f"])");
  EXPECT_EQ(ok("readdirEntries", CborArray{"/d"}), R"([{"name":"f","isDirectory":false,"isSymbolicLink":false}])");
  // An existing but empty directory answers an empty list, so a caller can tell it from the null
  // of a missing one.
  EXPECT_EQ(ok("readdirEntries", CborArray{"/empty"}), "[]");
  // Missing, or a file: null, though readdir of the same fails.
  EXPECT_EQ(ok("readdirEntries", CborArray{"/gone"}), "null");
  EXPECT_EQ(ok("readdirEntries", CborArray{"/d/f"}), "null");
  EXPECT_EQ(err("readdir", CborArray{"/gone"}), "kernel error [ENOENT]: ENOENT: /gone");
  // The recursive listing gives full paths where readdir gives bare names; the size of 2 is the
  // length of "xy".
  EXPECT_EQ(ok("readdirRecursive", CborArray{"/d"}), R"([{"path":"/d/f","type":"file","size":2}])");
  EXPECT_EQ(ok("move", CborArray{"/d/f", "/d/g"}), "null");
  // Looks for the new name, so a move that answered null without renaming anything would fail
  // here.
  EXPECT_EQ(ok("exists", CborArray{"/d/g"}), "true");
}

}  // namespace
}  // namespace korvane::plugin::testing
