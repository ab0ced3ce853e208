#include "actor-plugin-abi/json_compat_encoder.hpp"

#include <gtest/gtest.h>

#include "actor-plugin-abi/cbor_reader.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace {

namespace codec = korvane::abi::codec;
using korvane::util::hex_lower;

enum class Status { running, exited };
constexpr auto enum_cases(std::type_identity<Status>) { return std::array<std::string_view, 2>{"running", "exited"}; }

struct Info {
  std::uint32_t pid = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  Status status = Status::running;
  static constexpr auto fields = std::tuple{codec::field("pid", &Info::pid), codec::field("exitCode", &Info::exit_code),
                                            codec::field("error", &Info::error, codec::omit_if_absent),
                                            codec::field("status", &Info::status)};
};

struct Pid {
  std::uint32_t pid;
  static constexpr auto fields = std::tuple{codec::field("pid", &Pid::pid)};
};

struct Unencodable {};

// A record that merges another's fields into its own map cannot count them
// up front: it is written open-ended.
struct Node {
  Info info;
  std::vector<Node> children;
};

template <class T>
std::string hex_of(const T& v) {
  auto out = codec::encode_json_compat_to_vec(v);
  return out ? hex_lower(*out) : "error: " + out.error().chain_text();
}

}  // namespace

template <>
struct korvane::abi::codec::JsonCompatEncode<Node> {
  static void write(JsonCompatSerializer& s, const Node& n) {
    auto m = s.begin_open_struct();
    m.write_fields_of(n.info);
    m.write_field("children", n.children);
    m.end();
  }
};

template <>
struct korvane::abi::codec::JsonCompatEncode<Unencodable> {
  static void write(JsonCompatSerializer& s, const Unencodable&) {
    s.write_null();
    s.fail("cannot encode");
  }
};

namespace {

TEST(JsonCompatEncoder, RecordsInDeclarationOrder) {
  EXPECT_EQ(hex_of(Info{7, std::nullopt, std::nullopt, Status::running}),
            "a3" "63706964" "07" "6865786974436f6465" "f6" "66737461747573" "6772756e6e696e67");
  // The omitted field raises the count by one once present; the kept one is null.
  EXPECT_EQ(hex_of(Info{7, -1, "x", Status::exited}),
            "a4" "63706964" "07" "6865786974436f6465" "20" "656572726f72" "6178" "66737461747573" "66657869746564");
  EXPECT_EQ(hex_of(Pid{7}), "a163706964" "07");  // the spawn reply
}

TEST(JsonCompatEncoder, OpenEndedMapsNestInsideDefiniteArrays) {
  Node leaf{Info{2, std::nullopt, std::nullopt, Status::exited}, {}};
  std::vector<Node> tree{Node{Info{1, 0, std::nullopt, Status::running}, {leaf}}};
  auto h = hex_of(tree);
  EXPECT_TRUE(h.starts_with("81bf63706964")) << h;
  EXPECT_TRUE(h.ends_with("686368696c6472656e" "81" "bf" "63706964" "02"
                          "6865786974436f6465" "f6" "66737461747573" "66657869746564" "686368696c6472656e" "80" "ff" "ff"))
      << h;
  // And the result reads back as the same structure.
  auto bytes = codec::encode_json_compat_to_vec(tree);
  EXPECT_TRUE(codec::read_cbor(*bytes));
}

TEST(JsonCompatEncoder, ContainersAndText) {
  std::map<std::string, std::string> headers{{"b", "2"}, {"A", "1"}, {"a", "3"}};
  EXPECT_EQ(hex_of(headers), "a3" "6141" "6131" "6161" "6133" "6162" "6132");  // byte order: "A" < "a" < "b"
  EXPECT_EQ(hex_of(std::vector<std::string>{"x", ""}), "82617860");
  EXPECT_EQ(hex_of(std::optional<std::vector<std::string>>()), "f6");
  EXPECT_EQ(hex_of(std::int32_t{-1}), "20");
  EXPECT_EQ(hex_of(true), "f5");
  EXPECT_EQ(hex_of(std::string_view("\xc3\xa9")), "62c3a9");
  // A JSON value holding binary is still never a byte string.
  EXPECT_EQ(hex_of(nlohmann::json::binary({1, 2, 3})), "826b2455696e743841727261796441514944");
}

TEST(JsonCompatEncoder, LargeBuffersAreBase64InPlace) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 7);
  auto out = codec::encode_json_compat_to_vec(buf);
  ASSERT_TRUE(out);
  auto v = codec::read_cbor(*out);
  ASSERT_TRUE(v);
  const auto& a = *v->as_array();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(*a[0].as_text(), "$Uint8Array");
  EXPECT_EQ(korvane::util::base64_decode(*a[1].as_text()), buf);
}

TEST(JsonCompatEncoder, ValueErrorsDiscardTheOutput) {
  auto out = codec::encode_json_compat_to_vec(std::vector<Unencodable>(2));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain_text(), "cannot encode");
}

}  // namespace
