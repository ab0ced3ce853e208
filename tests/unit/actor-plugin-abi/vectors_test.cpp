// The golden tables of tests/vectors/payload, run against both directions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/arg_fixtures.hpp"
#include "util/hex.hpp"

namespace {

namespace codec = korvane::abi::codec;
using Bytes = std::vector<std::uint8_t>;

struct Row {
  int line;
  std::vector<std::string> cols;
};

std::vector<Row> load(const std::string& name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/vectors/payload/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<Row> rows;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    Row r{n, {}};
    std::stringstream ss(line);
    for (std::string col; std::getline(ss, col, '\t');) r.cols.push_back(col);
    rows.push_back(std::move(r));
  }
  return rows;
}

using fixtures::from_hex;

std::string encode_row(const std::string& kind, const std::string& input) {
  std::expected<Bytes, korvane::util::Error> out = Bytes{};
  if (kind == "u64") out = codec::encode_json_compat_to_vec(std::stoull(input));
  else if (kind == "i64") out = codec::encode_json_compat_to_vec(std::stoll(input));
  else if (kind == "f64") out = codec::encode_json_compat_to_vec(std::strtod(input.c_str(), nullptr));
  else if (kind == "json") out = codec::encode_json_compat_to_vec(nlohmann::json::parse(input));
  else if (kind == "bytes") out = codec::encode_json_compat_to_vec(from_hex(input));
  else if (kind == "broadcast") out = codec::encode_broadcast(nlohmann::json::parse(input));
  else if (kind == "unit") out = codec::encode_json_compat_to_vec(std::monostate{});
  else return "unknown kind " + kind;
  return out ? korvane::util::hex_lower(*out) : "error";
}

TEST(PayloadVectors, Encode) {
  auto rows = load("encode.tsv");
  EXPECT_GT(rows.size(), 40u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.cols.size(), 3u) << "line " << r.line;
    EXPECT_EQ(encode_row(r.cols[0], r.cols[1]), r.cols[2]) << "line " << r.line << ": " << r.cols[1];
  }
}

TEST(PayloadVectors, Decode) {
  auto rows = load("decode.tsv");
  EXPECT_GT(rows.size(), 50u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.cols.size(), 3u) << "line " << r.line;
    auto bytes = from_hex(r.cols[1]);
    EXPECT_EQ(fixtures::decode_named(r.cols[0], bytes), r.cols[2].substr(r.cols[2][0] == '=' ? 2 : 0))
        << "line " << r.line << ": " << r.cols[1];
    EXPECT_THAT(fixtures::compare_paths(r.cols[0], bytes), testing::AnyOf("direct", "tree"))
        << "line " << r.line << ": " << r.cols[1];
  }
}

}  // namespace
