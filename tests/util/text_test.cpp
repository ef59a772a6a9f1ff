/*
 * Pins the byte-level results of the UTF-8 helpers and the shape of generated ids. Non-ASCII text
 * is spelled in hex escapes, so the bytes under test do not depend on the encoding of the source
 * file. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "util/ids.h"
#include "util/text.h"

namespace {

TEST(Trim, RemovesEveryUnicodeWhiteSpaceAtBothEnds) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", ""},
      {"  abc \t\n", "abc"},
      {"\xE3\x80\x80\xE6\xA1\x88\xE4\xBB\xB6\xE3\x80\x80", "\xE6\xA1\x88\xE4\xBB\xB6"},  // U+3000 ideographic space
      {"\xC2\xA0x\xC2\x85", "x"},                                                        // NBSP, NEL
      {"\xE2\x80\xA8 a b \xE2\x80\xAF", "a b"},                                          // U+2028, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
      {" \xFF ", "\xFF"},                  // invalid byte stops the trim but survives
      {" \x0B\x0C\r", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim(c.in), c.out) << c.in;
}

TEST(ScalarCount, CountsScalarsNotBytes) {
  EXPECT_EQ(util::scalar_count(""), 0u);
  EXPECT_EQ(util::scalar_count("abc"), 3u);
  EXPECT_EQ(util::scalar_count("\xE6\xA1\x88\xE4\xBB\xB6"), 2u);
  EXPECT_EQ(util::scalar_count("\xF0\x9F\x98\x80"), 1u);  // one emoji, four bytes
  // The limit counts scalars: 1 keeps all three bytes of the first character and drops the second
  // one and the "z".
  EXPECT_EQ(util::truncate_chars("\xE6\xA1\x88\xE4\xBB\xB6z", 1), "\xE6\xA1\x88");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case { std::string in, out; };
  const std::string R = "\xEF\xBF\xBD";
  // Some literals are split after an escape, because a hex escape takes in every hex digit that
  // follows: "\xFFb" would be a single escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE6\xA1", R},                        // truncated 3-byte sequence: one replacement
      {"\xE6\xA1" "x", R + "x"},
      {"\xC0\xAF", R + R},                    // overlong: each byte invalid
      {"\xED\xA0\x80", R + R + R},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xF0\x9F\x98", R},                    // truncated 4-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::from_utf8_lossy(c.in), c.out);
    // Valid input comes back unchanged, so a case's expected output also tells whether its input
    // is valid.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(AsciiLower, LeavesNonAsciiAlone) {
  EXPECT_EQ(util::ascii_lower("DataBase IS Locked \xC3\x84"), "database is locked \xC3\x84");
}

TEST(Ids, PrefixAndLowercaseHexFromV4Uuid) {
  auto hex = util::uuid_v4_hex();
  ASSERT_EQ(hex.size(), 32u);
  // In a version 4 UUID the digit at index 12 is the version, and the one at 16 starts with the
  // variant bits 10, which leaves 8, 9, a or b.
  EXPECT_EQ(hex[12], '4');
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
  auto id = util::new_id("case_", 12);
  // Five characters of prefix and twelve hex digits.
  ASSERT_EQ(id.size(), 17u);
  EXPECT_EQ(id.substr(0, 5), "case_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(util::new_id("job_", 10), util::new_id("job_", 10));
}

}  // namespace
