/*
 * Follows a value on its way to the SQL engine and back: parameters are written as CBOR, bound to
 * a statement, and the answer is decoded into rows whose columns are then read by type. The
 * encoder, decoder and readers are checked on their own with tables of input and expected result.
 * The parts that need an engine run against an in-memory ActorDb or the fixture's SqliteSql. Error
 * texts are compared in full in many places, so rewording a message breaks tests here.
 */
#include "actor-plugin/persistence/sql.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "actor-plugin/persistence/readers.hpp"
#include "actor_db.hpp"
#include "store_fixture.hpp"

namespace korvane::persistence::testing {
namespace {

using Json = nlohmann::json;

TEST(CborParams, WritesEachKindInShortestForm) {
  // A number takes the smallest form that holds it exactly. 23 fits in the head byte, while 24
  // needs one more. A negative n is stored as -1 - n, so -25 is written as 24 under another head.
  // 1.5 fits a half float, 100000.0 is too large for one and takes a single, and 0.1 needs a
  // double. Object keys come out sorted, a before b.
  const std::pair<Params, Bytes> cases[] = {
      {{}, {0x80}},
      {{nullptr, false, true}, {0x83, 0xF6, 0xF4, 0xF5}},
      {{23, 24, -1, -25}, {0x84, 0x17, 0x18, 0x18, 0x20, 0x38, 0x18}},
      {{std::numeric_limits<std::int64_t>::min()}, {0x81, 0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{1.5, 0.1}, {0x82, 0xF9, 0x3E, 0x00, 0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {{100000.0}, {0x81, 0xFA, 0x47, 0xC3, 0x50, 0x00}},
      {{"ab"}, {0x81, 0x62, 'a', 'b'}},
      {{Json::array({1}), Json{{"b", 1}, {"a", 2}}}, {0x82, 0x81, 0x01, 0xA2, 0x61, 'a', 0x02, 0x61, 'b', 0x01}},
  };
  for (auto& [params, bytes] : cases) EXPECT_EQ(cbor_params(params).value(), bytes) << Json(params).dump();
}

// The dev host's database binds what the parameter bytes hold, read
// directly or through the tree decoder, with the same answers and errors.
TEST(ActorDbParams, EachKindBindsAsItsValue) {
  auto db = devhost::ActorDb::open(":memory:");
  ASSERT_TRUE(db);
  const std::pair<Bytes, std::string> cases[] = {
      {{0x82, 0x62, 'a', 'b', 0x42, 0x01, 0xFF}, R"([{"a":"ab","b":[1,255]}])"},
      {{0x83, 0x17, 0x38, 0x18, 0xF5}, R"([{"a":23,"b":-25,"c":1}])"},
      {{0x82, 0xF6, 0xFB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, R"([{"a":null,"b":1.5}])"},
      {{0x82, 0xF9, 0x3E, 0x00, 0xFA, 0x47, 0xC3, 0x50, 0x00}, R"([{"a":1.5,"b":100000.0}])"},
      {{0x82, 0x81, 0x01, 0xC6, 0x05}, R"([{"a":"[1]","b":5}])"},  // nested item, tag
      {{0x9F, 0x01, 0xFF}, R"([{"a":1}])"},                        // indefinite length
  };
  const char* sql[] = {"", "SELECT ? AS a", "SELECT ? AS a, ? AS b", "SELECT ? AS a, ? AS b, ? AS c"};
  for (const auto& [params, rows] : cases) {
    // The low five bits of a short array's head are its item count, so 0x83 gives 3 and picks the
    // statement with three placeholders. 0x9F carries no count, and its low bits would give 31,
    // past the end of sql, so its one item is set by hand.
    const std::size_t n = params[0] == 0x9F ? 1 : params[0] & 0x1F;
    auto answer = db->get()->query(sql[n], params);
    ASSERT_TRUE(answer) << rows << ": " << answer.error();
    EXPECT_EQ(Json::from_cbor(*answer).dump(), rows);
  }
  // Bytes left over after the array are refused just like an array cut short. 9223372036854775808
  // is one more than the largest 64-bit signed integer, and parameters are numbered from 1 in the
  // message.
  const std::pair<Bytes, std::string> errors[] = {
      {{0x81, 0x01, 0x00}, "parameters: invalid CBOR"},
      {{0x81, 0x62, 'a'}, "parameters: invalid CBOR"},
      {{0x01}, "parameters: expected a CBOR array"},
      {{0x81, 0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0}, "parameter 1: integer 9223372036854775808 out of range"},
      {{0x82, 0x01, 0x02}, "statement takes 1 parameters, got 2"},
  };
  for (const auto& [params, error] : errors) {
    auto answer = db->get()->query("SELECT ? AS a", params);
    ASSERT_FALSE(answer) << error;
    EXPECT_EQ(answer.error(), error);
  }
}

TEST(DecodeRows, KeepsOnlyMapsOfATopLevelArray) {
  // An answer that isn't an array counts as no rows, not as an error. In the last case the number
  // 5 is dropped and the empty map is kept, which leaves 2 of 3.
  const std::pair<Bytes, std::size_t> cases[] = {
      {{}, 0},                                   // empty answer
      {{0xA1, 0x61, 'a', 0x01}, 0},              // a map
      {{0x61, 'a'}, 0},                          // text
      {{0x05}, 0},                               // number
      {{0x83, 0xA0, 0x05, 0xA1, 0x61, 'a', 0xF6}, 2},  // [{}, 5, {"a": null}]
  };
  for (auto& [bytes, count] : cases) {
    auto rows = decode_rows(bytes);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), count);
  }
  auto rows = decode_rows(Json::to_cbor(Json::array({{{"path", "/a"}, {"size", -1}}})));
  ASSERT_TRUE(rows);
  EXPECT_EQ(Json((*rows)[0]), (Json{{"path", "/a"}, {"size", -1}}));
}

TEST(DecodeRows, RefusesWhatJsonCannotHold) {
  const Bytes cases[] = {
      {0x81, 0xA1, 0x61, 'c', 0x41, 0x00},  // a byte string deep inside
      {0x81, 0xA1, 0x01, 0x02},             // an integer map key
      {0x82, 0xA0},                         // truncated
  };
  for (auto& bytes : cases) EXPECT_FALSE(decode_rows(bytes)) << Json(bytes).dump();
  // 300 one-element arrays inside one another around a null: well-formed CBOR, refused for its
  // depth.
  Bytes deep(300, 0x81);
  deep.push_back(0xF6);
  EXPECT_FALSE(decode_rows(deep));
}

TEST(SqlCalls, ParametersAndAnswersRoundTripThroughTheEngine) {
  SqliteSql sql;
  // The columns have no declared type, so SQLite stores each value as it was bound and -7 and 2.5
  // come back unchanged.
  ASSERT_TRUE(run(run_stmt(sql, "CREATE TABLE t (a, b)", {})));
  EXPECT_EQ(sql.calls.back().params, Bytes{0x80});  // never an empty buffer
  ASSERT_TRUE(run(run_stmt(sql, "INSERT INTO t VALUES (?, ?)", sql_params("x", -7))));
  ASSERT_TRUE(run(run_stmt(sql, "INSERT INTO t VALUES (?, ?)", sql_params(nullptr, 2.5))));
  auto rows = run(query_rows(sql, "SELECT a, b, NULL AS c FROM t ORDER BY rowid", {}));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(Json((*rows)[0]), (Json{{"a", "x"}, {"b", -7}, {"c", nullptr}}));
  EXPECT_EQ(Json((*rows)[1]), (Json{{"a", nullptr}, {"b", 2.5}, {"c", nullptr}}));
}

TEST(SqlCalls, FailuresPassThroughUnchanged) {
  SqliteSql sql;
  EXPECT_EQ(run(query_rows(sql, "SELECT * FROM missing", {})).error(), "no such table: missing");
  sql.fail_if = [](const std::string&) { return true; };
  EXPECT_EQ(run(run_stmt(sql, "SELECT 1", {})).error(), "engine says no");
  sql.fail_if = nullptr;
  // The engine call now succeeds with a byte string in its answer, so the failure has to come from
  // decoding the rows.
  sql.canned_answer = Bytes{0x81, 0xA1, 0x61, 'c', 0x41, 0x00};
  EXPECT_FALSE(run(query_rows(sql, "SELECT 1", {})));
}

TEST(NowMs, ReadsTheWallClock) {
  using namespace std::chrono;
  // Reading the same clock on both sides brackets now_ms without a sleep or a tolerance. Equal
  // values are allowed, as all three can fall in one millisecond.
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto now = now_ms();
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ArgReaders, RequiredAndOptionalMembers) {
  Json args = {{"path", "/a"}, {"n", -5}, {"f", 420.0}, {"big", std::numeric_limits<std::uint64_t>::max()},
               {"top", std::numeric_limits<std::int64_t>::max()}};
  EXPECT_EQ(required_path(args).value(), "/a");
  EXPECT_EQ(required_string(args, "n").error(), "EINVAL missing string arg n");
  EXPECT_EQ(required_i64(args, "n").value(), -5);
  EXPECT_EQ(required_i64(args, "top").value(), std::numeric_limits<std::int64_t>::max());
  // A float is refused even when it is whole, and so is an unsigned value above the signed 64-bit
  // maximum. The optional reader gives nullopt for the same float, not an error.
  EXPECT_EQ(required_i64(args, "f").error(), "EINVAL missing integer arg f");
  EXPECT_EQ(required_i64(args, "big").error(), "EINVAL missing integer arg big");
  EXPECT_EQ(optional_i64(args, "f"), std::nullopt);
  EXPECT_EQ(optional_i64(args, "n"), -5);
  EXPECT_EQ(optional_i64(args, "absent"), std::nullopt);

  // len wins when it is an integer; otherwise length is tried, and the error names length.
  EXPECT_EQ(required_len({{"len", "x"}, {"length", 3}}).value(), 3);
  EXPECT_EQ(required_len({{"len", 4}, {"length", 3}}).value(), 4);
  EXPECT_EQ(required_len(Json::object()).error(), "EINVAL missing integer arg length");

  for (const Json& not_object : {Json::array({"path", "/a"}), Json("path"), Json()}) {
    EXPECT_EQ(required_path(not_object).error(), "EINVAL missing string arg path");
    EXPECT_EQ(required_i64(not_object, "mode").error(), "EINVAL missing integer arg mode");
    EXPECT_EQ(required_len(not_object).error(), "EINVAL missing integer arg length");
  }
}

TEST(ColumnReaders, IntegerColumn) {
  // Column c is 2^63, one past the signed maximum. A wrong type, a value out of range and an
  // absent column all give the same message.
  Row row = Json{{"a", -1}, {"b", 3.0}, {"c", std::numeric_limits<std::uint64_t>::max() / 2 + 1}, {"d", "1"}};
  EXPECT_EQ(int_col(row, "a").value(), -1);
  EXPECT_FALSE(row.contains("a"));  // taken out
  for (auto c : {"b", "c", "d", "absent"})
    EXPECT_EQ(int_col(row, c).error(), std::string("sqlite_vfs row missing integer column ") + c);
}

TEST(ColumnReaders, TextAndContentColumns) {
  std::string text = "QUJD";
  Json bytes = Json::array();
  for (char c : text) bytes.push_back(static_cast<unsigned char>(c));
  // Blobs arrive as arrays of numbers, so 256 and -1 lie just outside a byte on either side. In
  // bad, 0xC3 opens a two-byte UTF-8 sequence that 0x28 can't continue, hence the error at index
  // 0.
  Row row = Json{{"t", "x"},          {"n", nullptr},           {"b", true},
                 {"arr", bytes},      {"wide", Json::array({256})}, {"neg", Json::array({-1})},
                 {"bad", Json::array({0xC3, 0x28})}, {"obj", Json{{"k", Json::array({1.5, "s"})}}}};
  EXPECT_EQ(optional_string_col(row, "t").value(), "x");
  EXPECT_EQ(optional_string_col(row, "n").value(), std::nullopt);
  EXPECT_EQ(optional_string_col(row, "absent").value(), std::nullopt);
  EXPECT_EQ(optional_string_col(row, "b").error(), "sqlite_vfs row column b expected string/null, got Bool(true)");

  EXPECT_EQ(optional_content_col(row, "arr").value(), text);
  EXPECT_EQ(optional_content_col(row, "wide").error(), "sqlite_vfs blob column wide contains non-byte value");
  EXPECT_EQ(optional_content_col(row, "neg").error(), "sqlite_vfs blob column neg contains non-byte value");
  EXPECT_EQ(optional_content_col(row, "bad").error(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(optional_content_col(row, "obj").error(),
            "sqlite_vfs row column obj expected blob/string/null, got Object {\"k\": Array [Number(1.5), "
            "String(\"s\")]}");
  EXPECT_EQ(optional_content_col(row, "absent").value(), std::nullopt);
}

}  // namespace
}  // namespace korvane::persistence::testing
