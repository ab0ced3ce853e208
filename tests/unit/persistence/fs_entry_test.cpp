/*
 * Checks the building blocks beneath the file system calls: path normalising, parent lookup,
 * base64 length checking, reading a database row into an FsEntry, and the steps that look up and
 * insert entries. The first groups are functions driven by tables of inputs with their expected
 * results or error texts. The EntrySteps tests run the steps against the Store fixture's database,
 * and begin with an "exists" call because that call creates the root row the steps then find.
 */
#include "actor-plugin/persistence/fs_entry.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "util/base64.hpp"

namespace korvane::persistence::testing {
namespace {

TEST(NormalizePath, Table) {
  // Relative paths count from the root, a ".." at the root stays there, and a backslash is an
  // ordinary character. "/a/../../b" enters a, leaves it, has nothing more to leave, and ends as
  // "/b".
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},        {"//a///b/", "/a/b"}, {"a/./b", "/a/b"}, {"/a/../../b", "/b"},
      {"/..", "/"},      {"a\\b", "/a\\b"},   {".", "/"},        {"/a%_b/./c/..", "/a%_b"},
      {"a/b/../c", "/a/c"},
  };
  for (auto [in, out] : cases) {
    auto r = normalize_path(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  EXPECT_EQ(normalize_path("").error(), "ENOENT empty path");
}

TEST(NormalizePath, RefusesNulBytesAndLinuxLengths) {
  using namespace std::string_literals;
  const std::string name(255, 'n');
  std::string longest;  // 4096 bytes: sixteen names of 255 bytes
  for (int i = 0; i < 16; ++i) longest += "/" + name;
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_EQ(normalize_path(longest).value_or(""), longest);
  EXPECT_EQ(normalize_path("/" + name + "/../x").value_or(""), "/x");

  // The s suffix keeps the NUL and what follows it. The limits apply to the text as given: longest
  // + "/" is 4097 bytes though it would normalise to 4096, and a 256-byte name is refused even
  // where a ".." would drop it.
  const std::pair<std::string, std::string> refused[] = {
      {"/etc/korvane\0x"s, "EINVAL invalid argument: /etc/korvane\0x"s},
      {"/proc\0"s, "EINVAL invalid argument: /proc\0"s},
      {"\0"s, "EINVAL invalid argument: \0"s},
      {longest + "/", "ENAMETOOLONG file name too long: " + longest + "/"},
      {"/" + name + "n", "ENAMETOOLONG file name too long: /" + name + "n"},
      {"a/" + name + "n/..", "ENAMETOOLONG file name too long: a/" + name + "n/.."},
  };
  for (const auto& [in, text] : refused) {
    auto r = normalize_path(in);
    EXPECT_EQ(r ? "accepted" : r.error(), text) << in.size();
  }
  // Within the limits the work stays linear: the most components a path can hold.
  std::string many;
  for (int i = 0; i < 2048; ++i) many += "/a";
  EXPECT_EQ(normalize_path(many).value_or(""), many);
}

TEST(ParentPath, Table) {
  // Works on the text as it stands: a trailing slash is skipped, and a relative "a" has no parent
  // while "a/b" has "a".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", std::nullopt}, {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a"}, {"a", std::nullopt}, {"a/b", "a"},
      {"//", std::nullopt},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(parent_path(in), out) << in;
}

TEST(DecodedLen, StrictPaddedBase64) {
  EXPECT_EQ(decoded_len(""), 0);
  EXPECT_EQ(decoded_len("QUJD"), 3);
  EXPECT_EQ(decoded_len("QQ=="), 1);
  EXPECT_EQ(decoded_len("QUI="), 2);
  // "QR==" has the right shape but sets bits that the single decoded byte doesn't use; the strict
  // check refuses it.
  for (const char* bad : {"QUJ", "QU D", "QQ", "QR==", "Q===", "QQ==QQ==", "QUJD\n"}) {
    auto r = decoded_len(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("EINVAL invalid base64 file content: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string_view("EINVAL invalid base64 file content: ").size());
  }  // The length check agrees with the strict decoder, on every kind of text.
  // 3000 bytes encode to 4000 characters without padding, so a group of four added at the end
  // keeps the alignment and puts the doubtful part after a long valid run.
  const std::string long_text = util::base64_encode(std::string(3000, '\x5A'));
  for (const std::string& text : std::initializer_list<std::string>{long_text, long_text + "QUI=", long_text + "QUJ=", long_text + "QR==", "====", "A===",
                           "QQ=A", "=QQ=", "QUJD====", long_text.substr(1) + "=", long_text + "QU+/", "QU-_"}) {
    auto decoded = util::base64_decode(text);
    auto len = decoded_len(text);
    ASSERT_EQ(len.has_value(), decoded.has_value()) << text.substr(text.size() > 8 ? text.size() - 8 : 0);
    if (decoded) {
      EXPECT_EQ(*len, static_cast<std::int64_t>(decoded->size()));
    }
  }
}

// Starts from a complete valid row and applies the overrides; a discarded JSON value removes its
// column. The numbers from uid to birthtime_ms run from 1 to 7, so two of these columns read in
// each other's place would show.
Row full_row(nlohmann::json overrides = nlohmann::json::object()) {
  nlohmann::json row = {{"path", "/a/b.txt"}, {"is_directory", 0}, {"content", nullptr}, {"mode", 33188},
                        {"uid", 1},           {"gid", 2},          {"size", 3},          {"atime_ms", 4},
                        {"mtime_ms", 5},      {"ctime_ms", 6},     {"birthtime_ms", 7},  {"symlink_target", nullptr},
                        {"nlink", 1}};
  for (auto& [k, v] : overrides.items()) {
    if (v.is_discarded())
      row.erase(k);
    else
      row[k] = v;
  }
  return row.get<Row>();
}

TEST(FsEntryFromRow, ReadsEveryColumn) {
  auto e = FsEntry::from_row(full_row({{"is_directory", 2}, {"content", "QQ=="}, {"symlink_target", "../x"}}));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->path, "/a/b.txt");
  EXPECT_EQ(e->name, "b.txt");
  EXPECT_TRUE(e->is_directory);
  EXPECT_EQ(e->content, "QQ==");
  EXPECT_EQ(std::tuple(e->mode, e->uid, e->gid, e->size, e->atime_ms, e->mtime_ms, e->ctime_ms, e->birthtime_ms,
                       e->nlink),
            std::tuple(33188, 1, 2, 3, 4, 5, 6, 7, 1));
  EXPECT_EQ(e->symlink_target, "../x");

  auto root = FsEntry::from_row(full_row({{"path", "/"}}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "/");
}

TEST(FsEntryFromRow, FirstBadColumnNamesItself) {
  // Where size and nlink are both wrong the error names size, the one read first. 3.0 is refused
  // for mode because a floating-point value doesn't count as an integer, even a whole one.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {{{"path", nlohmann::json(nlohmann::json::value_t::discarded)}}, "sqlite_vfs row missing string column path"},
      {{{"path", 5}}, "sqlite_vfs row missing string column path"},
      {{{"mode", 3.0}}, "sqlite_vfs row missing integer column mode"},
      {{{"uid", nlohmann::json(nlohmann::json::value_t::discarded)}}, "sqlite_vfs row missing integer column uid"},
      {{{"size", "3"}, {"nlink", "x"}}, "sqlite_vfs row missing integer column size"},
      {{{"symlink_target", true}}, "sqlite_vfs row column symlink_target expected string/null, got Bool(true)"},
      {{{"content", 5}}, "sqlite_vfs row column content expected blob/string/null, got Number(5)"},
  };
  for (auto& [overrides, text] : cases) {
    auto e = FsEntry::from_row(full_row(overrides));
    ASSERT_FALSE(e) << overrides.dump();
    EXPECT_EQ(e.error(), text);
  }
}

class EntrySteps : public Store {};

TEST_F(EntrySteps, LookupRequiredNamesPathAsPassed) {
  ok("exists", {{"path", "/"}});
  // The error repeats the caller's "x//y", not the normalised "/x/y".
  EXPECT_EQ(run(lookup_entry_required(sql, "x//y")).error(), "ENOENT no such file or directory: x//y");
  EXPECT_EQ(run(lookup_entry(sql, "")).error(), "ENOENT empty path");
  auto root = run(lookup_entry(sql, "/./"));
  ASSERT_TRUE(root && *root);
  EXPECT_FALSE((*root)->content);  // lookups never carry content
}

TEST_F(EntrySteps, EnsureParentDir) {
  ok("exists", {{"path", "/"}});
  EXPECT_TRUE(run(ensure_parent_dir(sql, "/x")));
  // The root has no parent to check, so it passes.
  EXPECT_TRUE(run(ensure_parent_dir(sql, "/")));
  write("/f", "x");
  EXPECT_EQ(run(ensure_parent_dir(sql, "/f/g")).error(), "ENOTDIR parent is not a directory: /f");
  EXPECT_EQ(run(ensure_parent_dir(sql, "/a/b/c")).error(), "ENOENT no such file or directory: /a/b");
  ok("symlink", {{"target", "/"}, {"path", "/l"}});
  // The link points at a directory, but the parent check looks at the link's own row and doesn't
  // follow it.
  EXPECT_EQ(run(ensure_parent_dir(sql, "/l/x")).error(), "ENOTDIR parent is not a directory: /l");
}

TEST_F(EntrySteps, InsertAndFetchContent) {
  ok("exists", {{"path", "/"}});
  // The one time given, 1234, goes into all four time columns.
  NewEntry entry{"/n", false, "QUJD", 420, 3, 1, 1234, std::nullopt};
  ASSERT_TRUE(run(insert_entry(sql, entry)));
  auto r = row("/n");
  EXPECT_EQ(r["content"], "QUJD");
  EXPECT_EQ(r["uid"], 0);
  for (auto t : {"atime_ms", "mtime_ms", "ctime_ms", "birthtime_ms"}) EXPECT_EQ(r[t], 1234) << t;
  EXPECT_EQ(run(fetch_content(sql, "/n")).value(), std::optional<std::string>("QUJD"));
  // A missing row and a row without content give the same empty result.
  EXPECT_EQ(run(fetch_content(sql, "/missing")).value(), std::nullopt);
  EXPECT_EQ(run(fetch_content(sql, "/")).value(), std::nullopt);
  // A second insert of the same path is the engine's primary-key failure.
  auto again = run(insert_entry(sql, entry));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("UNIQUE"), std::string::npos) << again.error();
}

}  // namespace
}  // namespace korvane::persistence::testing
