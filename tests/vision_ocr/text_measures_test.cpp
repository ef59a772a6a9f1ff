// Text measures and language order of the OCR tool: the edge cases that
// decide between readings.
#include <gtest/gtest.h>

#include "vision-ocr/text_measures.h"

namespace {

using vision_ocr::LocalePriorityMode;

// Supported languages named in the mode's table come first, in table order, and the rest follow;
// repeats are dropped. Under chineseFirst fr-FR is not in the table, so it ends up behind en-US.
TEST(OcrTextMeasures, BuildOrderedLocalesPutsTheModesTableFirst) {
  using V = std::vector<std::string>;
  struct Case { V supported; LocalePriorityMode mode; V expected; };
  const Case cases[] = {
      {{"en-US", "fr-FR", "ja-JP", "zh-Hans"}, LocalePriorityMode::chineseFirst, {"zh-Hans", "ja-JP", "en-US", "fr-FR"}},
      {{"en-US", "fr-FR", "ja-JP", "zh-Hans"}, LocalePriorityMode::european, {"fr-FR", "en-US", "ja-JP", "zh-Hans"}},
      {{"en-US", "fr-FR", "ja-JP", "zh-Hans"}, LocalePriorityMode::japaneseFirst, {"ja-JP", "zh-Hans", "en-US", "fr-FR"}},
      {{"en-US", "en-US"}, LocalePriorityMode::chineseFirst, {"en-US"}},
      {{"EN-us", "en-US"}, LocalePriorityMode::chineseFirst, {"en-US", "EN-us"}},  // case decides identity
      {{}, LocalePriorityMode::european, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vision_ocr::buildOrderedLocales(c.supported, c.mode), c.expected);
}

// Handing a pass all seventeen installed models cost seconds of loading and
// minutes of reading per page: a pass loads only its preferred languages.
TEST(OcrTextMeasures, PassLoadsOnlyThePreferredLanguagesNotEveryInstalledOne) {
  using V = std::vector<std::string>;
  // ko-KR stands last here but fourth once ordered for chineseFirst, which makes it the first
  // language to fall outside the cut.
  const V installed = {"zh-Hans", "zh-Hant", "ja-JP", "en-US", "de-DE", "fr-FR", "es-ES", "it-IT", "pt-BR",
                       "nl-NL",   "pl-PL",   "sv-SE", "da-DK", "no-NO", "cs-CZ", "ro-RO", "ko-KR"};
  struct Case { V supported; LocalePriorityMode mode; V expected; };
  // The cut keeps the first three of the ordered list and adds en-US if it stands further down.
  // Ordered for european, the fourth case is de-DE, fr-FR, en-US, ko-KR: English is already among
  // the three, so ko-KR is dropped and nothing is added.
  const Case cases[] = {
      {installed, LocalePriorityMode::chineseFirst, {"zh-Hans", "zh-Hant", "ja-JP", "en-US"}},
      {installed, LocalePriorityMode::japaneseFirst, {"ja-JP", "zh-Hant", "zh-Hans", "en-US"}},
      {installed, LocalePriorityMode::european, {"de-DE", "fr-FR", "es-ES", "en-US"}},
      {{"en-US", "ko-KR", "de-DE", "fr-FR"}, LocalePriorityMode::european, {"de-DE", "fr-FR", "en-US"}},
      {{"ko-KR", "de-DE", "it-IT", "ro-RO"}, LocalePriorityMode::chineseFirst, {"ko-KR", "de-DE", "it-IT"}},
      {{"en-US"}, LocalePriorityMode::chineseFirst, {"en-US"}},
      {{}, LocalePriorityMode::european, {}},
  };
  // passLocales cuts by position, so it has to be given the list that buildOrderedLocales has
  // sorted; on the raw list a european pass would start with the Chinese models.
  for (const auto& c : cases)
    EXPECT_EQ(vision_ocr::passLocales(vision_ocr::buildOrderedLocales(c.supported, c.mode)), c.expected)
        << static_cast<int>(c.mode);
}

// Order matters as much as content, because the position in a priority table decides which
// languages survive the cut to three. English closes each table.
TEST(OcrTextMeasures, TablesHoldThePriorityAndFallbackOrders) {
  using V = std::vector<std::string>;
  // The two yue entries are missing from the fallback table below, so they are used only when the
  // recogniser itself lists them.
  EXPECT_EQ(vision_ocr::priority_table(LocalePriorityMode::chineseFirst),
            (V{"zh-Hans", "zh-Hant", "ja-JP", "yue-Hant", "yue-Hans", "ko-KR", "en-US"}));
  EXPECT_EQ(vision_ocr::priority_table(LocalePriorityMode::japaneseFirst),
            (V{"ja-JP", "zh-Hant", "zh-Hans", "yue-Hant", "yue-Hans", "ko-KR", "en-US"}));
  EXPECT_EQ(vision_ocr::priority_table(LocalePriorityMode::european),
            (V{"de-DE", "fr-FR", "es-ES", "it-IT", "pt-BR", "nl-NL", "pl-PL", "sv-SE", "da-DK", "no-NO", "cs-CZ",
               "ro-RO", "en-US"}));
  EXPECT_EQ(vision_ocr::fallback_table(LocalePriorityMode::chineseFirst),
            (V{"zh-Hans", "zh-Hant", "ja-JP", "ko-KR", "en-US"}));
  EXPECT_EQ(vision_ocr::fallback_table(LocalePriorityMode::japaneseFirst),
            (V{"ja-JP", "zh-Hant", "zh-Hans", "ko-KR", "en-US"}));
  // The first four of the thirteen european priorities, then English.
  EXPECT_EQ(vision_ocr::fallback_table(LocalePriorityMode::european), (V{"de-DE", "fr-FR", "es-ES", "it-IT", "en-US"}));
}

// Text is walked by Unicode scalar value, not by byte or by what a reader sees as one character,
// so an accent typed as a separate mark adds one to the visible count.
TEST(OcrTextMeasures, CountsWalkScalarValues) {
  struct Case { std::string text; std::size_t visible, kana, diacritics; bool ideograph; };
  // Membership goes by code point range rather than by meaning: the section sign U+00A7 counts as
  // a diacritic just as the letter U+00E9 does, which gives 2 for that pair.
  const Case cases[] = {
      {" \t\n\r\v\f\u0085\u2028\u2029\u00a0\u2003", 0, 0, 0, false},  // blanks and line breaks only
      {"\u3000", 0, 0, 0, false},                                  // ideographic space is blank
      {"e\u0301", 2, 0, 0, false},                                 // combining accent: two scalars, no diacritic
      {"\u00e9\u00a7", 2, 0, 2, false},
      {"\u00d7\u00f7", 2, 0, 2, false},                            // multiplication and division signs lie in the range
      {"\u30fc\u30fb\u3042", 3, 3, 0, false},                       // prolonged sound mark and middle dot are kana
      {"\uac00\ub098", 2, 0, 0, false},                             // Hangul is no ideograph
      {"\uf900", 1, 0, 0, true},                                   // compatibility ideograph
      {"\u3400", 1, 0, 0, true},
      {"\u4dc0", 1, 0, 0, false},                                  // just past the extension block
      {"证据 A", 3, 0, 0, true},
      {"", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // The language choice weights each line's confidence by this count, so a blank taken for a
    // visible character would shift its averages.
    EXPECT_EQ(vision_ocr::nonWhitespaceCount(c.text), c.visible) << c.text;
    EXPECT_EQ(vision_ocr::kanaCount(c.text), c.kana) << c.text;
    EXPECT_EQ(vision_ocr::europeanDiacriticCount(c.text), c.diacritics) << c.text;
    // settle_form asks this before it reads a line in the other Chinese form; Hangul must answer
    // false or Korean lines would be open to that second reading.
    EXPECT_EQ(vision_ocr::containsCjkIdeograph(c.text), c.ideograph) << c.text;
  }
}

// A run of blanks goes only when both its neighbours are CJK, and CJK punctuation counts as such.
// A blank at the end has no right neighbour and stays.
TEST(OcrTextMeasures, BlanksBetweenCjkCharactersGo) {
  struct Case { std::string in, out; };
  // In the first case each inner character is the right neighbour of one blank and the left
  // neighbour of the next, so it has to serve for both.
  const Case cases[] = {
      {"证 据 目 录", "证据目录"},
      {"证据  目录", "证据目录"},
      {"Invoice 2024-03-15", "Invoice 2024-03-15"},
      {"金额 8,000 元", "金额 8,000 元"},      // a blank beside Latin text stays
      {"ひら がな、 カナ", "ひらがな、カナ"},
      {"한국 어", "한국 어"},                  // Hangul keeps its word gaps
      {"证据 ", "证据 "},
  };
  for (const auto& c : cases) EXPECT_EQ(vision_ocr::remove_blanks_between_cjk(c.in), c.out) << c.in;
}

}  // namespace
