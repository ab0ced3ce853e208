/*
 * Checks the UTF-8 helpers of the util library on byte sequences written out as escapes: lossy
 * repair, validation with a position, trimming of Unicode white space, and debug quoting.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace korvane::util;

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  // E2 82 is the start of a real sequence and gets one mark, but A0 may not follow ED, so each of
  // those three bytes is marked alone.
  struct Case { std::string in, out; } cases[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // truncated 3-byte sequence: one
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},        // valid emoji kept
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong: two
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(std::string_view(c.in)), c.out) << c.in;
}

TEST(Utf8Validate, ReportsPositionAndLength) {
  EXPECT_FALSE(validate_utf8("plain").has_value());
  auto e = validate_utf8("ab\xFF");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "invalid utf-8 sequence of 1 bytes from index 2");
  // The text ends while a sequence could still be completed, so the message says incomplete and
  // gives no length.
  e = validate_utf8("ab\xE2\x82");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "incomplete utf-8 byte sequence from index 2");
}

TEST(UnicodeWhitespace, TrimsAllWhiteSpaceKinds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n\xE3\x80\x80{}\xC2\xA0 "), "{}");
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80\xA8 "), "");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
}

TEST(EscapeDebug, QuotesControlCharacters) {
  EXPECT_EQ(quote_debug("a\"b\\c\n\r\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\r\\t\\u{1}\\u{7f}\"");
}
