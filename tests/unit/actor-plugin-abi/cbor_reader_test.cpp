/*
 * Checks the CBOR reader, the writer and the conversion to JSON against byte sequences written as
 * hex text. Inputs pass through hex() into read_cbor, and the result is compared with a CborValue,
 * with an error's reason or, after encode_cbor, with a second reading or the original bytes. The
 * malformed inputs matter as much as the valid ones: huge lengths, truncated items and deep
 * nesting must end in an error with a fixed reason. The tests share no state, so they can run in
 * any order.
 */
#include "actor-plugin-abi/cbor_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "actor-plugin-abi/cbor_json.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"

namespace {

using namespace korvane::abi::codec;
using Bytes = std::vector<std::uint8_t>;

// Turns two digits at a time into one byte, so "3901f3" gives 0x39, 0x01, 0xF3. A single digit
// left at the end is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// For inputs that must be readable. A failure is recorded with the hex text and a null value is
// returned, so the test goes on to its remaining cases.
CborValue read_ok(std::string_view h) {
  auto v = read_cbor(hex(h));
  EXPECT_TRUE(v) << h << ": " << v.error().message();
  return v ? std::move(*v) : CborValue();
}

TEST(CborReader, ValueKinds) {
  // A negative integer is held as a flag and a number n that means -1 - n: 0x01F3 is 499, so
  // "3901f3" is -500, and the flag with 0 is -1. The bignum c2 48 01 followed by seven zero bytes
  // is 2^56 and becomes a plain integer because it fits in 64 bits.
  struct Case { std::string_view hex; CborValue want; } cases[] = {
      {"1bffffffffffffffff", CborInteger{false, UINT64_MAX}},
      {"3bffffffffffffffff", CborInteger{true, UINT64_MAX}},  // -2^64
      {"3901f3", -500},
      {"f93e00", 1.5},
      {"fa47c35000", 100000.0},
      {"f6", nullptr},
      {"f7", nullptr},  // undefined reads as null
      {"f5", true},
      {"4401020304", CborBytes{{1, 2, 3, 4}}},
      {"5f42010243030405ff", CborBytes{{1, 2, 3, 4, 5}}},  // chunks joined
      {"7f657374726561646d696e67ff", "streaming"},
      {"9f018202039f0405ffff", CborArray{1, CborArray{2, 3}, CborArray{4, 5}}},
      {"bf61610161629f0203ffff", CborMap{{"a", 1}, {"b", CborArray{2, 3}}}},
      {"a2016161016162", CborMap{{1, "a"}, {1, "b"}}},  // any keys, repeats kept in order
      {"c074323031332d30332d32315432303a30343a30305a", CborTag(0, "2013-03-21T20:04:00Z")},
      {"c2480100000000000000", CborInteger{false, 1ull << 56}},  // bignum that fits
      {"c34100", CborInteger{true, 0}},                          // -1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(c.hex), c.want) << c.hex;
  }
  // These two need their own checks: NaN is unequal even to itself, and -0.0 compares equal to
  // 0.0, so only the sign bit tells them apart.
  EXPECT_TRUE(std::isnan(*read_ok("f97e00").as_float()));
  EXPECT_TRUE(std::signbit(*read_ok("f98000").as_float()));
}

TEST(CborReader, IgnoresTrailingBytesAndReportsConsumed) {
  // 81 01 is a complete array holding 1. The reader stops there with 2 bytes consumed and does not
  // look at ff, which would be an error as the start of an item.
  auto item = read_cbor_item(hex("8101ff00"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->consumed, 2u);
  EXPECT_EQ(item->value, CborValue(CborArray{1}));
}

TEST(CborReader, RejectsMalformedInput) {
  // The nine-byte bignum is 2^64, one above the largest value that fits. In 62 c3 28 the byte c3
  // announces a second byte that 28 cannot be, so the text is refused although its length is
  // right.
  struct Case { std::string_view hex, reason; } cases[] = {
      {"", "unexpected end of input"},
      {"18", "unexpected end of input"},
      {"830102", "unexpected end of input"},
      {"5bffffffffffffffff00", "unexpected end of input"},  // huge length, no allocation
      {"9bffffffffffffffff", "unexpected end of input"},    // huge count
      {"1c", "reserved additional information 28"},
      {"ff", "unexpected break"},
      {"1f", "indefinite length not allowed for major type 0"},
      {"5f6161ff", "invalid chunk in indefinite-length string"},
      {"5f", "unexpected end of input"},
      {"f0", "unsupported simple value"},
      {"f820", "unsupported simple value"},
      {"62c328", "invalid text string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"c249010000000000000000", "bignum too large for the integer range"},
  };
  for (const auto& c : cases) {
    auto v = read_cbor(hex(c.hex));
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().reason, c.reason) << c.hex;
  }
}

TEST(CborReader, NestingLimitCountsContainersOnly) {
  // Writes depth - 1 one-element arrays around inner, which supplies the last level: nested(256,
  // "80") is 255 arrays around an empty one, exactly at the limit.
  auto nested = [](std::size_t depth, std::string_view inner) {
    std::string h;
    for (std::size_t i = 1; i < depth; ++i) h += "81";
    return h + std::string(inner);
  };
  EXPECT_TRUE(read_cbor(hex(nested(256, "80"))));
  EXPECT_TRUE(read_cbor(hex(nested(256, "8101"))));  // a scalar inside the deepest array
  // 254 arrays, the map and the empty array inside it make 256 levels, so maps count just as
  // arrays do.
  EXPECT_TRUE(read_cbor(hex(nested(255, "a10180"))));
  auto deep = read_cbor(hex(nested(257, "80")));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().reason, "nesting deeper than 256 levels");
  EXPECT_TRUE(read_cbor(hex(nested(256, "c000"))));
  EXPECT_FALSE(read_cbor(hex(nested(257, "c000"))));  // tags count as levels
}

TEST(CborWriter, PlainFormsAndRoundTrip) {
  Bytes out;
  CborWriter w(out);
  // The HTTP reply record: a real byte string, definite map in fixed order.
  w.begin_map(3);
  w.write_text("status");
  w.write_u64(404);
  w.write_text("headers");
  w.begin_map(0);
  w.write_text("body");
  w.write_byte_string({});
  // One byte for the map, 7 and 3 for the status, 8 and 1 for the headers, 5 and 1 for the body:
  // 26 in total.
  EXPECT_EQ(out.size(), 26u);
  EXPECT_EQ(out, hex("a3667374617475731901946768656164657273a064626f647940"));

  for (std::string_view h : {"9f018202039f0405ffff", "c074323031332d30332d32315432303a30343a30305a", "3bffffffffffffffff",
                             "bf61610161629f0203ffff", "5f42010243030405ff", "fb3fb999999999999a"}) {
    auto v = read_ok(h);
    auto again = read_cbor(encode_cbor(v));
    ASSERT_TRUE(again) << h;
    // Values are compared and not bytes, so an input of indefinite length may come back in
    // definite form.
    EXPECT_EQ(*again, v) << h;
  }
}

// The bytes must come back unchanged for half, single and double width. A conversion that turned a
// signalling NaN into a quiet one would set a bit and fail here.
TEST(CborWriter, NaNPayloadsKeepTheirBits) {
  // Signalling NaNs of each width (NaN != NaN, so compared as bytes).
  for (std::string_view h : {"f97c01", "faff83fff8", "fa7f800001", "fb7ff4000000000001"})
    EXPECT_EQ(encode_cbor(read_ok(h)), hex(h)) << h;
}

TEST(CborJson, RowsAndRefusals) {
  auto j = cbor_to_json(read_ok("a2616101616282f93e006178"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"a":1,"b":[1.5,"x"]})");
  // The refusal applies at any depth: the byte string here sits inside an array, and it fails the
  // whole conversion.
  EXPECT_FALSE(cbor_to_json(read_ok("814100")));      // byte string anywhere
  EXPECT_FALSE(cbor_to_json(read_ok("a10101")));      // non-text key
  // This is -2^64, below the smallest signed 64-bit integer, so it is refused instead of being
  // rounded.
  EXPECT_FALSE(cbor_to_json(read_ok("3bffffffffffffffff")));
}

}  // namespace
