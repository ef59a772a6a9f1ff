// The whole-page reading: when the Japanese-first retry is made and which
// transcript wins, and the transcript's lines.
#include <gtest/gtest.h>

#include "vision_ocr/ocr_fakes.h"
#include "vision-ocr/live_text.h"

namespace {

using namespace ocrtest;

// What one call gave: the transcript, or none, and the first locale of each analysis in order,
// which shows whether a retry was made.
struct Outcome {
  std::optional<std::string> text;
  std::vector<std::string> analysed;
};

// Runs one reading on scripted transcripts. std::nullopt leaves the locale out of the fake, so
// that analysis fails; an empty string is an analysis that succeeds and finds nothing.
Outcome read(std::optional<std::string> chinese_first, std::optional<std::string> japanese_first, bool prefer_japanese) {
  FakePageReader reader;
  if (chinese_first) reader.transcripts["zh-Hans"] = *chinese_first;
  if (japanese_first) reader.transcripts["ja-JP"] = *japanese_first;
  auto text = vision_ocr::runVisionKitLiveText(&reader, "page.png", prefer_japanese);
  return {text, reader.analysed};
}

TEST(OcrLiveText, RetriesThinReadingsJapaneseFirst) {
  const std::string ideographs64 = "证" + repeat("x", 63);
  // One visible character past the limit for a retry. The retry scripted for it has a kana more
  // and would win if it were made, so the unchanged text shows that it wasn't.
  const std::string ideographs65 = "证" + repeat("x", 64);
  using V = std::vector<std::string>;
  struct Case { const char* what; std::optional<std::string> first, retry, expected; V analysed; };
  // The retry has to beat the first transcript. Against an empty one, "ab" is two characters more
  // and wins, "a" is one more and loses, yet a single kana is enough. Kana don't make up for lost
  // text: 3 characters against 6 keep the first.
  const Case cases[] = {
      {"64 visible with an ideograph is retried", ideographs64, "あ" + ideographs64, "あ" + ideographs64, {"zh-Hans", "ja-JP"}},
      {"65 visible is not", ideographs65, "あ" + ideographs65, ideographs65, {"zh-Hans"}},
      {"10 of kana and Latin letters is not", "あいうabcdefg", "x", "あいうabcdefg", {"zh-Hans"}},
      {"empty first, one kana wins", " \n", "あ", "あ", {"zh-Hans", "ja-JP"}},
      {"empty first, one Latin letter does not", "", "a", "", {"zh-Hans", "ja-JP"}},
      {"empty first, two Latin letters win", "", "ab", "ab", {"zh-Hans", "ja-JP"}},
      {"more kana but fewer characters keeps the first", "证据目录说明", "证据あ", "证据目录说明", {"zh-Hans", "ja-JP"}},
      {"two more characters win without kana", "证据", "证据目录", "证据目录", {"zh-Hans", "ja-JP"}},
      {"a failed retry keeps the first", "证据", std::nullopt, "证据", {"zh-Hans", "ja-JP"}},
      {"a failed first reading gives none", std::nullopt, "证据", std::nullopt, {"zh-Hans"}},
      {"transcripts are trimmed", "\n  证据目录 \n", "证据目录", "证据目录", {"zh-Hans", "ja-JP"}},
  };
  for (const auto& c : cases) {
    auto got = read(c.first, c.retry, false);
    EXPECT_EQ(got.text, c.expected) << c.what;
    EXPECT_EQ(got.analysed, c.analysed) << c.what;
  }
}

TEST(OcrLiveText, JapaneseFirstReadingIsNeverRetried) {
  // The Chinese transcript has text, so falling back to it would show in both checks.
  auto empty = read("证据目录", "", true);
  EXPECT_EQ(empty.text, std::optional<std::string>("")) << "an empty transcript, not none";
  EXPECT_EQ(empty.analysed, (std::vector<std::string>{"ja-JP"}));
}

TEST(OcrLiveText, NoReadingWithoutAReaderOrAnImage) {
  EXPECT_EQ(vision_ocr::runVisionKitLiveText(nullptr, "page.png", false), std::nullopt);
  FakePageReader reader;
  reader.loads = false;
  // With a transcript ready to be read, the missing result can only come from the failed load.
  reader.transcripts["zh-Hans"] = "证据";
  EXPECT_EQ(vision_ocr::runVisionKitLiveText(&reader, "page.png", false), std::nullopt);
  EXPECT_TRUE(reader.analysed.empty());
}

TEST(OcrLiveText, TranscriptLinesDivideThePageIntoBands) {
  auto lines = vision_ocr::transcriptToOrderedLines("第一行\n第二行\n第三行");
  ASSERT_EQ(lines.size(), 3u);
  // Line i of n spans i/n to (i+1)/n of the page at full width, rounded to four decimals: 1/3 is
  // 0.3333 and 2/3 is 0.6667. The rounding is what lets the boxes be compared exactly.
  const std::vector<std::vector<double>> boxes = {{0, 0, 1, 0.3333}, {0, 0.3333, 1, 0.6667}, {0, 0.6667, 1, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::vector<double>(lines[i].box, lines[i].box + 4), boxes[i]);
    EXPECT_EQ(lines[i].confidence, 0.92);
  }
  EXPECT_EQ(lines[1].text, "第二行");

  auto crlf = vision_ocr::transcriptToOrderedLines("  One\r\n\r\n\tTwo \u2028\u3000\nThree\u0085");
  ASSERT_EQ(crlf.size(), 3u);
  EXPECT_EQ(crlf[0].text, "One");
  EXPECT_EQ(crlf[1].text, "Two");
  EXPECT_EQ(crlf[2].text, "Three");
  // The blank line is dropped before the page is divided. If it kept a band, "Two" would be third
  // of four and start at 0.5.
  EXPECT_EQ(crlf[1].box[1], 0.3333);
  EXPECT_TRUE(vision_ocr::transcriptToOrderedLines(" \n\t\n").empty());
}

}  // namespace
