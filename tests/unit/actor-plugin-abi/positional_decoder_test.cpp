#include "actor-plugin-abi/positional_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "actor-plugin-abi/cbor_writer.hpp"
#include "support/arg_fixtures.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace {

namespace codec = korvane::abi::codec;
using codec::CborArray;
using codec::CborMap;
using codec::CborValue;
using Bytes = std::vector<std::uint8_t>;

// A union that picks its case from the value's shape, through the
// ValueReader extension point.
struct Content {
  Bytes bytes;
};

struct Entry {
  std::string path;
  Content content;
  static constexpr std::string_view record_name = "WriteFilesEntryArg";
  static constexpr auto fields = std::tuple{codec::field("path", &Entry::path), codec::field("content", &Entry::content)};
};

}  // namespace

template <>
struct korvane::abi::codec::ValueReader<Content> {
  static ReadResult<Content> read(const ValueDeserializer& d) {
    auto any = d.read_any();
    if (!any) return std::unexpected(any.error());
    const CborValue& v = *any;
    if (const auto* s = v.as_text()) return Content{{s->begin(), s->end()}};
    if (const auto* b = v.as_bytes()) return Content{b->data};
    if (const auto* a = v.as_array(); a && a->size() == 2 && (*a)[0].as_text() && *(*a)[0].as_text() == "$Uint8Array" &&
                                      (*a)[1].as_text())
      if (auto bytes = korvane::util::base64_decode(*(*a)[1].as_text())) return Content{std::move(*bytes)};
    return std::unexpected(std::string("data did not match any variant of untagged enum WriteFileContent"));
  }
};

namespace {

Bytes encode(const CborValue& v) { return codec::encode_cbor(v); }

TEST(PositionalDecoder, ListOfRecordsWithAShapeUnion) {
  // A CborArray holding one CborArray is spelled with CborValue(...): a bare
  // CborArray{CborArray{...}} is a copy for some compilers.
  CborValue args = CborArray{CborValue(CborArray{
      CborMap{{"path", "/a"}, {"content", "hi"}, {"mode", CborMap{}}},
      CborArray{"/b", codec::CborBytes{{'h', 'i'}}, "ignored"},
      CborMap{{"content", CborArray{"$Uint8Array", "aGk="}}, {"path", "/c"}},
  })};
  auto r = codec::decode_positional<std::vector<Entry>>(encode(args));
  ASSERT_TRUE(r) << r.error().chain_text();
  const auto& entries = std::get<0>(*r);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.content.bytes, (Bytes{'h', 'i'})) << e.path;
  EXPECT_EQ(entries[2].path, "/c");

  struct Case { CborValue entry; std::string message; } cases[] = {
      {CborArray{"/a"}, "invalid length 1, expected struct WriteFilesEntryArg with 2 elements"},
      {CborMap{{"content", "x"}}, "missing field `path`"},
      {CborMap{{"path", "/a"}, {"path", "/b"}, {"content", "x"}}, "duplicate field `path`"},
      {CborMap{{"path", "/a"}, {"content", CborArray{"$Uint8Array", "aGk"}}}, "data did not match any variant of untagged enum WriteFileContent"},
      {CborMap{{"path", "/a"}, {"content", codec::CborTag(24, "x")}}, "tagged action payloads are not supported"},
      {"/a", "invalid type: string \"/a\", expected a map or array"},
  };
  for (const auto& c : cases) {
    auto bad = codec::decode_positional<std::vector<Entry>>(encode(CborArray{CborValue(CborArray{c.entry})}));
    ASSERT_FALSE(bad) << c.message;
    EXPECT_EQ(bad.error().cause(), c.message);
  }
}

TEST(PositionalDecoder, NestingLimitIsAReadingError) {
  auto nested = [](std::size_t depth) {
    Bytes b(depth - 1, 0x81);
    b.push_back(0x80);
    return b;
  };
  auto ok = codec::decode_positional<CborValue>(nested(256));
  EXPECT_TRUE(ok) << ok.error().chain_text();
  auto deep = codec::decode_positional<CborValue>(nested(257));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().chain_text(), "decode action args from cbor: nesting deeper than 256 levels at offset 256");
}

TEST(PositionalDecoder, ByteListsAcceptEveryOctet) {
  CborArray body;
  for (int i = 0; i < 256; ++i) body.push_back(i);
  auto r = codec::decode_positional<std::optional<Bytes>>(encode(CborArray{CborValue(body)}));
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(std::get<0>(*r)->size(), 256u);
  EXPECT_EQ(std::get<0>(*r)->back(), 255);
}

// Arguments read straight from the bytes must read exactly as through the
// tree; what the direct path cannot read exactly it leaves to the tree.
TEST(PositionalDecoder, DirectPathAgreesWithTheTree) {
  auto hex = fixtures::from_hex;
  auto nested_action = [](std::size_t levels) {
    // [{"schedule": "*", "action": [[...[]...]]}]: two containers, then `levels` more.
    Bytes b = {0x81, 0xA2, 0x68, 's', 'c', 'h', 'e', 'd', 'u', 'l', 'e', 0x61, '*', 0x66, 'a', 'c', 't', 'i', 'o', 'n'};
    b.insert(b.end(), levels - 1, 0x81);
    b.push_back(0x80);
    return b;
  };
  CborValue exec = CborArray{"npm run build", CborMap{{"env", CborMap{{"A", "1"}, {"B", "2"}}}, {"cwd", "/w"}}};
  struct Case { std::string tuple; Bytes bytes; std::string path; std::string decoded; } cases[] = {
      {"exec", encode(exec), "direct", R"(["npm run build",{"cwd":"/w","env":{"A":"1","B":"2"}}])"},
      {"exec", encode(CborArray{"ls", CborArray{CborMap{}, nullptr}}), "direct", R"(["ls",{"cwd":null,"env":{}}])"},
      {"exec", encode(CborArray{"ls", CborMap{{"x", CborArray{1, CborMap{{"y", codec::CborBytes{{0}}}}}}, {"cwd", "/"}}}),
       "direct", R"(["ls",{"cwd":"/","env":{}}])"},
      {"exec", encode(CborArray{"ls", CborMap{{"env", CborMap{{"A", "1"}, {"A", "2"}}}}}), "direct",
       R"(["ls",{"cwd":null,"env":{"A":"2"}}])"},
      {"exec", hex("82626c73f7"), "direct", R"(["ls",null])"},
      // A bad text inside a skipped value is still a reading error.
      {"exec", hex("82626c73a161788162c328"), "tree",
       "! decode action args from cbor: invalid text string: invalid utf-8 sequence of 1 bytes from index 0 at offset 8"},
      {"exec", hex("82626c73a163656e76bf61416131ff"), "tree", R"(["ls",{"cwd":null,"env":{"A":"1"}}])"},
      {"exec", hex("82626c73a163656e76a16141f8"), "tree", "! decode action args from cbor: unsupported simple value at offset 12"},
      {"text", hex("817f61786179ff"), "tree", R"(["xy"])"},
      {"text", hex("81816178"), "tree", R"(["x"])"},
      {"pid", hex("81c2420100"), "tree", "[256]"},
      {"pid", hex("811b0000000000000005"), "direct", "[5]"},
      {"pid", hex("811b0000000100000000"), "tree", ""},
      {"resize", hex("8361731850185000ff"), "direct", R"(["s",80,80])"},
      {"spawn", encode(CborArray{"sh", CborArray{"-c", "x"}, nullptr}), "direct", R"(["sh",["-c","x"],null])"},
      {"cron", hex("8185f6612aa0f605"), "direct", R"([{"action":{},"id":null,"overlap":null,"schedule":"*"}])"},
      {"cron", hex("81a3687363686564756c65612a66616374696f6ea0676f7665726c6170a164736b6970f7"), "direct",
       R"([{"action":{},"id":null,"overlap":"skip","schedule":"*"}])"},
      {"cron", hex("81a2687363686564756c65612a66616374696f6ec100"), "tree", ""},
      {"cron", nested_action(254), "direct", ""},
      {"cron", nested_action(255), "tree", "! decode action args from cbor: nesting deeper than 256 levels at offset 274"},
  };
  for (const auto& c : cases) {
    auto label = c.tuple + " " + korvane::util::hex_lower(c.bytes);
    EXPECT_EQ(fixtures::compare_paths(c.tuple, c.bytes), c.path) << label;
    if (!c.decoded.empty()) {
      EXPECT_EQ(fixtures::decode_named(c.tuple, c.bytes), c.decoded) << label;
    }
  }
}

TEST(ValueReaders, DescribeWhatWasFound) {
  struct Case { CborValue v; std::string found; } cases[] = {
      {CborValue(codec::CborInteger{true, UINT64_MAX}), "integer"},
      {CborValue(INT64_MIN), "integer `-9223372036854775808`"},
      {CborValue(UINT64_MAX), "integer `18446744073709551615`"},
      {1e20, "floating point `100000000000000000000.0`"},
      {0.1, "floating point `0.1`"},
      {-0.0, "floating point `-0.0`"},
      {2.5e-7, "floating point `0.00000025`"},
      {std::nan(""), "floating point `NaN`"},
      {-INFINITY, "floating point `-inf`"},
      {"a\"b\\\n\x01", "string \"a\\\"b\\\\\\n\\u{1}\""},
      {false, "boolean `false`"},
      {codec::CborBytes{}, "byte array"},
      {nullptr, "null"},
      {codec::CborTag(1, 0), "tag"},
      {CborArray{}, "sequence"},
      {CborMap{}, "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::invalid_type(c.v, "x"), "invalid type: " + c.found + ", expected x");
}

TEST(ValueReaders, EnumNamesInTheirMessages) {
  EXPECT_EQ(codec::detail::unknown_variant("z", std::array<std::string_view, 1>{"a"}), "unknown variant `z`, expected `a`");
  EXPECT_EQ(codec::detail::unknown_variant("z", std::array<std::string_view, 2>{"a", "b"}),
            "unknown variant `z`, expected `a` or `b`");
  auto r = codec::ValueDeserializer(CborValue(CborMap{})).read_enum<fixtures::Overlap>();
  EXPECT_EQ(r.error(), "invalid type: map, expected an externally tagged enum");
  EXPECT_EQ(codec::ValueDeserializer(CborValue(7)).read_enum<fixtures::Overlap>().error(),
            "invalid type: integer `7`, expected an externally tagged enum");
  EXPECT_EQ(codec::ValueDeserializer(CborValue("queue")).read_enum<fixtures::Overlap>(), fixtures::Overlap::queue);
}

TEST(ValueReaders, Cursors) {
  CborValue m = CborMap{{"k", 300}, {"j", 7}};
  auto access = codec::ValueDeserializer(m).read_map_access();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->next_value<std::uint32_t>().error(), "value requested before key");
  EXPECT_EQ(access->next_key<std::string>().value(), std::optional<std::string>("k"));
  EXPECT_EQ(access->remaining(), 1u);
  EXPECT_EQ(access->next_value<std::uint8_t>().error(), "expected a u8");
  EXPECT_EQ(access->next_value<std::uint32_t>().error(), "value requested before key");  // the slot was emptied
  EXPECT_EQ(access->next_key<std::string>().value(), std::optional<std::string>("j"));
  EXPECT_EQ(access->next_value<std::uint8_t>(), 7);
  EXPECT_EQ(access->next_key<std::string>().value(), std::optional<std::string>());

  CborValue a = CborArray{1, 70000};
  auto seq = codec::ValueDeserializer(a).read_seq();
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->next_element<std::uint8_t>().value(), std::optional<std::uint8_t>(1));
  EXPECT_EQ(seq->next_element<std::uint32_t>().value(), std::optional<std::uint32_t>(70000));
  EXPECT_EQ(seq->next_element<std::uint32_t>().value(), std::optional<std::uint32_t>());
  EXPECT_EQ(codec::ValueDeserializer(m).read_seq().error(), "invalid type: map, expected an array");
}

}  // namespace
