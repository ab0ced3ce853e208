/*
 * Pins the exact output of three small helpers: base64 both ways, lower-case hex, and the text of
 * a chained Error. base64_decoded_size checks a text without producing its bytes, so the tests run
 * it beside base64_decode and expect both to accept and refuse alike.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <random>

#include "util/error.hpp"
#include "util/hex.hpp"

using namespace korvane::util;

TEST(Base64, StandardAlphabetAndPadding) {
  struct Case { std::string in, out; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out);
    auto back = base64_decode(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
}

TEST(Base64, DecodeIsStrict) {
  // Zh== is refused for its spare bits: the g of Zg== is 100000 and leaves four zero bits, while h
  // is 100001. Zm9= fails likewise.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zm-v", "Zm_v", "Z===", "=Zg=", "Zg==Zg==",
                               "Zm 9v", "Zm9v\n", "Zg=A"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
    EXPECT_FALSE(base64_decoded_size(bad)) << bad;  // the check without the bytes agrees
  }
}

TEST(Base64, RoundTripsEveryTailLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto text = base64_encode(bytes);
    ASSERT_EQ(text.size(), base64_encoded_size(n));
    EXPECT_EQ(base64_decode(text), bytes) << n;
    EXPECT_EQ(base64_decoded_size(text), n);
  }
}

// Long texts are checked in blocks: a stray character is refused wherever
// it falls, in a block or in the tail after the last one.
TEST(Base64, RefusesAStrayCharacterAtEveryPlace) {
  // 63 bytes make 21 groups of Wlpa with no padding. The filler matters: with '=' put last, Wlp=
  // leaves non-zero spare bits and is refused, whereas zero bytes would give AAA=, which is valid.
  const std::string good = base64_encode(std::string(63, '\x5A'));  // 84 characters: 5 blocks and a tail
  ASSERT_TRUE(base64_decoded_size(good));
  for (char stray : {'-', '_', '=', ' ', '\0', '\x80', '\xff', '@', '[', '`', '{', ':', '*', ',', '.'})
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string bad = good;
      bad[at] = stray;
      EXPECT_FALSE(base64_decoded_size(bad)) << int(stray) << " at " << at;
      EXPECT_FALSE(base64_decode(bad)) << int(stray) << " at " << at;
    }
}

// The length is passed because the text starts with a zero byte, where a plain C string would end.
TEST(Hex, LowerCaseTwoDigitsPerByte) { EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff"); }

TEST(ErrorChain, RendersOutermostFirst) {
  auto e = Error("expected a u16").context("decode positional action args from cbor").context("decode positional action args");
  EXPECT_EQ(e.chain_text(), "decode positional action args: decode positional action args from cbor: expected a u16");
  EXPECT_EQ(e.outermost(), "decode positional action args");
  EXPECT_EQ(e.cause(), "expected a u16");
}
