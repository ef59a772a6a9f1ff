#include <gtest/gtest.h>

#include "native_doc/text_decode.h"

namespace {

using native_doc::decode_text_bytes;

TEST(DecodeText, ChoosesEncodingByMarksValidityAndKana) {
  struct Case { std::string in, text, label; };
  const Case cases[] = {
      {"", "", "UTF-8"},
      {"\xEF\xBB\xBFhi\xE4\xB8\xAD", "hi\xE4\xB8\xAD", "UTF-8-BOM"},
      {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD", "UTF-8"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi", "UTF-16LE"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi", "UTF-16BE"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", "UTF-16LE"},    // surrogate pair
      {std::string("\xFF\xFE\x00\xD8h\0x", 7), "\xEF\xBF\xBDh\xEF\xBF\xBD", "UTF-16LE"},  // lone lead, odd byte
      {"\xFF\xFE\xEF\xBB\xBFok", "ok", "UTF-16LE"},  // an inner mark picks UTF-8, the label stays
      {std::string("\xFF\xFE\xFE\xFF\0A", 6), "A", "UTF-16LE"},
      // 中文 in GB18030 also reads as half-width katakana in Shift_JIS, but has no kana.
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87", "GB18030"},
      // こんにちは in Shift_JIS is also valid GB18030: five kana decide.
      {"\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF", "Shift_JIS"},
      // Two kana only: the GB18030 reading wins.
      {"\x82\xB1\x82\xF1", "\xE5\x81\x99\xE5\x82\xAB", "GB18030"},
      // Valid Shift_JIS only (0xA0 follows no GB18030 lead as a trail here: 0xFD lead).
      {"\x83\x41\xFD", "", ""},
      {"abc\xFF", "abc\xEF\xBF\xBD", "GB18030 (容错)"},
      {"\xEF\xBB\xBF\xFF", "\xEF\xBF\xBD", "GB18030 (容错)"},  // a mark before invalid UTF-8
  };
  for (const auto& c : cases) {
    if (c.label.empty()) continue;
    auto d = decode_text_bytes(c.in);
    EXPECT_EQ(d.label, c.label) << c.in;
    EXPECT_EQ(d.text, c.text) << c.in;
  }
}

TEST(DecodeText, ShiftJisOnlyWhenGb18030Fails) {
  // ｱ (half-width) then 0x80: Shift_JIS maps 0x80 to U+0080; GB18030 reads
  // B1 80 as one hanzi and then fails on the lone lead 0x81 at the end.
  auto d = decode_text_bytes("\xB1\x80\x81");
  EXPECT_EQ(d.label, "GB18030 (容错)");
  auto sj = decode_text_bytes("\x83\x41\xB1");  // ア then ｱ; GB18030: 83 41 then a lone lead
  EXPECT_EQ(sj.label, "Shift_JIS");
  EXPECT_EQ(sj.text, "\xE3\x82\xA2\xEF\xBD\xB1");
}

TEST(DecodeText, KanaTestStopsAfter4000Characters) {
  std::string gb_and_sjis;
  for (int i = 0; i < 4000; ++i) gb_and_sjis += "\xB1";  // ｱ in Shift_JIS, no kana
  // GB18030 reads B1 B1 pairs; an even count keeps both decodings valid.
  std::string late = gb_and_sjis + "\x82\xB1\x82\xF1\x82\xC9";
  EXPECT_EQ(decode_text_bytes(late).label, "GB18030");
  std::string early = "\x82\xB1\x82\xF1\x82\xC9" + gb_and_sjis;
  EXPECT_EQ(decode_text_bytes(early).label, "Shift_JIS");
}

// Where ICU's tables differ from the WHATWG indexes, the decoders follow the
// WHATWG Encoding Standard; each line names the byte sequence.
TEST(LegacyDecoders, FollowWhatwgWhereIcuDiffers) {
  struct Case { std::string in, gb; };
  const Case gb[] = {
      {"\x80", "\xE2\x82\xAC"},                  // 0x80 -> U+20AC (ICU: invalid)
      {"\xA3\xA0", "\xE3\x80\x80"},              // A3A0 -> U+3000 (ICU: U+E5E5)
      {"\xA6\xD9", "\xEF\xB8\x90"},              // A6D9 -> U+FE10 (ICU 72, GB18030-2005: U+E78D)
      {"\xA6\xF3", "\xEF\xB8\x99"},              // A6F3 -> U+FE19
      {"\xFE\x59", "\xE9\xBE\xB4"},              // FE59 -> U+9FB4 (ICU 72: U+E81E)
      {"\xFE\xA0", "\xE9\xBE\xBB"},              // FEA0 -> U+9FBB (ICU 72: U+E864)
      {"\x81\x35\xF4\x37", "\xEE\x9F\x87"},      // four-byte pointer 7457 -> U+E7C7
      {"\x90\x30\x81\x30", "\xF0\x90\x80\x80"},  // first supplementary pointer -> U+10000
      {"\xA8\xBC", "\xE1\xB8\xBF"},              // A8BC -> U+1E3F
  };
  for (const auto& c : gb) EXPECT_EQ(native_doc::decode_gb18030_strict(c.in), c.gb) << c.in;
  EXPECT_EQ(native_doc::decode_gb18030_strict("\x84\x31\xA5\x30"), std::nullopt);  // past U+FFFF in BMP range
  EXPECT_EQ(native_doc::decode_gb18030_strict("\xFF"), std::nullopt);
  EXPECT_EQ(native_doc::decode_shift_jis_strict("\x80"), "\xC2\x80");           // U+0080 (ICU: invalid)
  EXPECT_EQ(native_doc::decode_shift_jis_strict("\xF0\x40"), "\xEE\x80\x80");   // EUDC -> U+E000
  EXPECT_EQ(native_doc::decode_shift_jis_strict("\x81\x60"), "\xEF\xBD\x9E");   // U+FF5E, as Windows
  EXPECT_EQ(native_doc::decode_shift_jis_strict("\xA0"), std::nullopt);
  EXPECT_EQ(native_doc::decode_shift_jis_strict("\x81"), std::nullopt);         // lead at the end
}

TEST(LegacyDecoders, LossyGb18030ReadsAsciiAfterABadLeadAgain) {
  EXPECT_EQ(native_doc::decode_gb18030_lossy("\x81\x7F" "a"), "\xEF\xBF\xBD\x7F" "a");
  // 81 30 81 then 'b': the last three are read again, and 81 'b' is a pair.
  EXPECT_EQ(native_doc::decode_gb18030_lossy("\x81\x30\x81" "b"), "\xEF\xBF\xBD" "0\xE4\xB9\xA5");
  EXPECT_EQ(native_doc::decode_gb18030_lossy("\x81\x30" "x"), "\xEF\xBF\xBD" "0x");
  EXPECT_EQ(native_doc::decode_gb18030_lossy("\x81\x30\x81"), "\xEF\xBF\xBD");  // one error at the end
}

}  // namespace
