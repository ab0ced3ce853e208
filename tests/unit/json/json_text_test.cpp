// JSON strings as texts: long plain runs beside escapes, written and read
// back, with errors found after a run still at their byte.
#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace korvane::json {
namespace {

Result<std::string> read_string(std::string_view text) {
  return read_text(text, [](Reader& r) { return r.string(); });
}

std::string written(std::string_view value) {
  std::string out;
  JsonWriter(out).string(value);
  return out;
}

TEST(JsonText, RunsAndEscapesRoundTrip) {
  const std::string run(70000, 'A');
  const std::string values[] = {
      run,
      "\"" + run + "\\",
      run + "\n" + run + "\x01",
      "\t" + run + "\xC3\xA9" + run,
      "\x7f/" + run + "\x1f",
      "",
  };
  for (const auto& v : values) {
    const auto text = written(v);
    // The same text as the serializer writes for a UTF-8 string.
    EXPECT_EQ(text, nlohmann::json(v).dump());
    auto back = read_string(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, v);
  }
  auto escaped = read_string("\"" + run + "\\u00e9\\ud83d\\ude00\\/" + run + "\"");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, run + "\xC3\xA9\xF0\x9F\x98\x80/" + run);
}

// Long runs are scanned in blocks: a stop byte or a non-ASCII one is found
// at its byte wherever it falls, in a block or in the tail.
TEST(JsonText, PlainRunStopsAtItsByteAnywhere) {
  const std::string run(100, 'A');
  for (std::size_t from : {0u, 5u})
    for (std::size_t at = from; at < run.size(); ++at) {
      for (char stop : {'"', '\\', '\n', '\x01', '\x1f'}) {
        std::string text = run;
        text[at] = stop;
        const auto got = json::plain_run(text, from);
        EXPECT_EQ(got.end, at) << int(stop) << " at " << at;
        EXPECT_FALSE(got.non_ascii);
      }
      std::string text = run + '"';
      text[at] = '\xC3';
      const auto got = json::plain_run(text, from);
      EXPECT_EQ(got.end, run.size());
      EXPECT_TRUE(got.non_ascii) << at;
    }
}

TEST(JsonText, ErrorsAfterARun) {
  const std::string run(5000, 'x');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\"" + run, "EOF while parsing a string at line 1 column 5001"},
      {"\"" + run + "\\", "EOF while parsing a string at line 1 column 5002"},
      {"\"" + run + "\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"" + run + "\xC3\"", "invalid unicode code point at line 1 column 5003"},
      {"\"" + run + "\\q\"", "invalid escape at line 1 column 5003"},
      {"\"\xC3\\u00e9\"", "invalid unicode code point at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = read_string(c.text);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(JsonText, MovingConversionMatchesCopying) {
  auto node = read_text(R"({"content":"QUJD","list":[1,"two",{"k":null}],"k":1,"k":2})",
                              [](Reader& r) { return r.buffer(); });
  ASSERT_TRUE(node.has_value());
  const auto copied = json::to_json(*node);
  EXPECT_EQ(copied, nlohmann::json::parse(R"({"content":"QUJD","list":[1,"two",{"k":null}],"k":2})"));
  EXPECT_EQ(json::to_json(std::move(*node)), copied);
}

}  // namespace
}  // namespace korvane::json
