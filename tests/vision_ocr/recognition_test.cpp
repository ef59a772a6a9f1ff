// One recognition pass, its rotation vote and the orientation probe, on a
// scripted recogniser.
#include <gtest/gtest.h>

#include "vision_ocr/ocr_fakes.h"
#include "vision-ocr/recognition.h"

namespace {

using namespace ocrtest;
using vision_ocr::LocalePriorityMode;

// Runs the real pass on a reading scripted for zh-Hans, the head of the chineseFirst order, so the
// tests below check only what the pass makes of known lines.
vision_ocr::VisionPassResult pass_of(const Reading& reading) {
  FakeRecogniser r;
  r.passes["zh-Hans"] = reading;
  return vision_ocr::runVisionHorizontalSinglePass(r, "page.png", LocalePriorityMode::chineseFirst);
}

// A voting line weighs its visible characters times its confidence, and the reported confidence is
// the leading turn's share of the whole weight. A turn other than 0 needs a share of at least
// 0.72, and either two lines or one long line behind it.
TEST(OcrRecognitionPass, RotationVoteDecidesTheSuggestedTurn) {
  // Two of these make 14 characters, fewer than the single line of 20 that fails to turn the page,
  // so it is the second line that tips the result.
  const std::string x7 = repeat("x", 7);
  struct Case { const char* what; Reading reading; int rotation; double confidence; };
  // At confidence 0.35 the sideways line weighs 24 * 0.35 = 8.4 against 8 upright: it leads with
  // 8.4 / 16.4 = 0.5122 but stays under 0.72, so the turn remains 0. At 0.3499 it drops out and
  // the upright line holds the whole weight, a share of 1.
  const Case cases[] = {
      {"one visible character never votes", {line("A", 1, 90), line(" B ", 1, 90), line("C", 1, 90)}, 0, 0},
      {"upright page", {line("Invoice", 0.9f), line("Total 8,000", 0.8f)}, 0, 1},
      {"two sideways lines of 7", {line(x7, 1, 90), line(x7, 1, 90)}, 90, 1},
      {"one sideways line of 20", {line(repeat("x", 20), 1, 90)}, 0, 1},
      {"one sideways line of 24", {line(repeat("x", 24), 1, 270)}, 270, 1},
      {"share exactly 0.72", {line(repeat("x", 36), 1, 90), line(repeat("x", 36), 1, 90), line(repeat("y", 28), 1)}, 90, 0.72},
      {"share 0.7199", {line(repeat("x", 7199), 1, 180), line(repeat("y", 2801), 1)}, 0, 0.7199},
      {"upright outweighs upside down", {line(repeat("x", 30), 1), line(repeat("y", 10), 1, 180), line(repeat("y", 10), 1, 180)}, 0, 0.6},
      {"confidence 0.3499 does not vote", {line(repeat("x", 8), 1), line(repeat("y", 24), 0.3499f, 90)}, 0, 1},
      {"confidence 0.35 votes", {line(repeat("x", 8), 1), line(repeat("y", 24), 0.35f, 90)}, 0, 0.5122},
      {"equal weights keep the first of 0, 90, 180, 270", {line(repeat("x", 30), 1, 180), line(repeat("y", 30), 1, 90)}, 0, 0.5},
  };
  for (const auto& c : cases) {
    auto r = pass_of(c.reading);
    ASSERT_TRUE(r.ok) << c.what;
    // Lines too short or too doubtful to vote still come back as text.
    EXPECT_EQ(r.lines.size(), c.reading.size()) << c.what;
    EXPECT_EQ(r.suggestedRotationCw, c.rotation) << c.what;
    EXPECT_DOUBLE_EQ(r.orientationConfidence, c.confidence) << c.what;
  }
}

TEST(OcrRecognitionPass, LinesCarryRoundedConfidenceAndClampedBoxes) {
  auto edge = line("Edge of the page", 0.987654f);
  // Here y counts up from the bottom edge, while the resulting box is left, top, right, bottom
  // counted from the top. The top is 1 - (-0.05 + 0.5) = 0.55, the bottom 1.05 is clamped to 1,
  // and the sides -0.1 and 1.2 become 0 and 1.
  edge.x = -0.1, edge.y = -0.05, edge.width = 1.3, edge.height = 0.5;
  auto plain = line("Middle", 0.5f);
  Observation no_candidate = line("", 1);
  no_candidate.text.reset();
  auto r = pass_of({edge, no_candidate, line("", 1), plain});
  ASSERT_EQ(r.lines.size(), 2u) << "lines without a candidate or with an empty string are skipped";
  EXPECT_EQ(r.lines[0].text, "Edge of the page");
  EXPECT_DOUBLE_EQ(r.lines[0].confidence, 0.9877);
  EXPECT_EQ(std::vector<double>(r.lines[0].box, r.lines[0].box + 4), (std::vector<double>{0, 0.55, 1, 1}));
  EXPECT_EQ(std::vector<double>(r.lines[1].box, r.lines[1].box + 4), (std::vector<double>{0.1, 0.55, 0.9, 0.6}));
}

// An empty list and a failed query both lead to the mode's fallback table. The pass hands over the
// whole ordered list, five entries in the fallback cases, and asks for language detection in the
// two Asian modes but not in european.
TEST(OcrRecognitionPass, LanguagesComeFromTheRecogniserOrTheFallbackTable) {
  using V = std::vector<std::string>;
  struct Case { std::optional<V> supported; LocalePriorityMode mode; V expected; bool detect; };
  const Case cases[] = {
      {V{"en-US", "fr-FR", "ja-JP", "zh-Hans"}, LocalePriorityMode::chineseFirst, {"zh-Hans", "ja-JP", "en-US", "fr-FR"}, true},
      {V{"en-US", "fr-FR", "ja-JP", "zh-Hans"}, LocalePriorityMode::european, {"fr-FR", "en-US", "ja-JP", "zh-Hans"}, false},
      {V{}, LocalePriorityMode::japaneseFirst, {"ja-JP", "zh-Hant", "zh-Hans", "ko-KR", "en-US"}, true},
      {std::nullopt, LocalePriorityMode::european, {"de-DE", "fr-FR", "es-ES", "it-IT", "en-US"}, false},
  };
  for (const auto& c : cases) {
    FakeRecogniser r;
    if (c.supported) r.languages = *c.supported;
    else r.languages_error = "query failed";
    vision_ocr::runVisionHorizontalSinglePass(r, "page.png", c.mode);
    ASSERT_EQ(r.pass_languages.size(), 1u);
    EXPECT_EQ(r.pass_languages[0], c.expected);
    EXPECT_EQ(r.pass_detect_language[0], c.detect);
  }
}

// The recogniser's message must arrive unchanged, and the turn and its confidence must be 0 rather
// than left unset.
TEST(OcrRecognitionPass, FailedReadingIsNotOkWithItsError) {
  FakeRecogniser r;
  r.pass_error = "not a readable image file";
  auto result = vision_ocr::runVisionHorizontalSinglePass(r, "page.png", LocalePriorityMode::chineseFirst);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.errorText, "not a readable image file");
  EXPECT_TRUE(result.lines.empty());
  EXPECT_EQ(result.suggestedRotationCw, 0);
  EXPECT_EQ(result.orientationConfidence, 0);
}

// The answer is the clockwise turn that sets the line upright. Since y grows upwards, a top edge
// falling from 0.9 to 0.1 needs 270. nullopt means the corners settle nothing, which differs from
// 0.
TEST(OcrRecognitionPass, ClassifiesLinesByTheirTopEdge) {
  using vision_ocr::Point;
  struct Case { const char* what; Point tl, tr, bl; std::optional<int> expected; };
  // 0.375 = 1.5 * 0.25 is exact in binary, so that case sits on the limit itself without rounding.
  // In the last case the corners are mirrored, which no turn can produce, so none is named.
  const Case cases[] = {
      {"upright", {0.1, 0.5}, {0.9, 0.5}, {0.1, 0.45}, 0},
      {"upside down", {0.9, 0.45}, {0.1, 0.45}, {0.9, 0.5}, 180},
      {"runs down the page", {0.55, 0.9}, {0.55, 0.1}, {0.5, 0.9}, 270},
      {"runs up the page", {0.5, 0.1}, {0.5, 0.9}, {0.55, 0.1}, 90},
      {"top edge shorter than 0.008", {0.5, 0.5}, {0.5079, 0.5}, {0.5, 0.45}, std::nullopt},
      {"top edge of 0.008", {0.5, 0.5}, {0.508, 0.5}, {0.5, 0.45}, 0},
      {"45 degrees", {0.1, 0.1}, {0.5, 0.5}, {0.1, 0.05}, std::nullopt},
      {"dx exactly 1.5 dy runs across", {0.25, 0.25}, {0.625, 0.5}, {0.25, 0.125}, 0},
      {"across but the bottom lies above the top", {0.1, 0.4}, {0.9, 0.4}, {0.1, 0.45}, std::nullopt},
  };
  for (const auto& c : cases) {
    Observation o;
    o.top_left = c.tl, o.top_right = c.tr, o.bottom_left = c.bl;
    EXPECT_EQ(vision_ocr::classifyObservationRotationCw(o), c.expected) << c.what;
  }
}

TEST(OcrOrientationProbe, KeepsTheTurnUnderWhichUprightTextReads) {
  using Rows = std::map<int, Reading>;
  struct Case { const char* what; Rows rows; int cw; double conf; };
  // Rows 3, 8 and 6 answer with turns of 180, 270 and 90. Twelve characters suffice on two lines
  // but not on one, where 24 do. The confidence is a fixed 0.9 for a found turn, even when the
  // line itself read at 0.4.
  const Case cases[] = {
      {"11 characters", {{3, {line("abcdef", 1), line("ghijk", 1)}}}, 0, 0},
      {"12 characters on two lines", {{8, {line("abcdef", 1), line("ghijkl", 1)}}}, 270, 0.9},
      {"12 characters on one line", {{6, {line("abcdefghijkl", 1)}}}, 0, 0},
      {"24 characters on one line", {{6, {line(repeat("x", 24), 1)}}}, 90, 0.9},
      {"equal scores keep 180 before 270",
       {{3, {line(repeat("x", 24), 1)}}, {8, {line(repeat("y", 24), 1)}}}, 180, 0.9},
      {"equal scores keep 270 before 90",
       {{8, {line(repeat("x", 24), 1)}}, {6, {line(repeat("y", 24), 1)}}}, 270, 0.9},
      {"the better row wins", {{3, {line(repeat("x", 24), 0.5f)}}, {6, {line(repeat("y", 24), 0.9f)}}}, 90, 0.9},
      {"confidence 0.3999 is ignored", {{3, {line(repeat("x", 24), 0.3999f)}}}, 0, 0},
      {"confidence 0.4 counts", {{3, {line(repeat("x", 24), 0.4f)}}}, 180, 0.9},
      {"lines still turned in the row do not count", {{3, {line(repeat("x", 24), 1, 90)}}}, 0, 0},
      {"single characters do not count", {{3, {line("x", 1), line("y", 1), line("z", 1)}}}, 0, 0},
  };
  for (const auto& c : cases) {
    FakeRecogniser r;
    r.probe_rows = c.rows;
    auto p = vision_ocr::probeFallbackOrientationCw(r, "page.png");
    EXPECT_EQ(p.cw, c.cw) << c.what;
    EXPECT_EQ(p.conf, c.conf) << c.what;
    // All three rows are read even when the first would do, and this order settles ties: a later
    // row must score higher to win.
    EXPECT_EQ(r.probed, (std::vector<int>{3, 8, 6})) << c.what;
  }
  FakeRecogniser undecodable;
  undecodable.decodes = false;
  // This row would give 180 if it were read, so the 0 below comes from the failed decoding alone.
  undecodable.probe_rows = {{3, {line(repeat("x", 24), 1)}}};
  EXPECT_EQ(vision_ocr::probeFallbackOrientationCw(undecodable, "page.png").cw, 0);
  EXPECT_TRUE(undecodable.probed.empty());
}

}  // namespace
