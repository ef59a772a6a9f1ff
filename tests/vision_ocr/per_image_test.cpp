// Which readings an image gets and which record it ends with, on scripted
// readers: reruns by language, the whole-page reading, the probe.
#include <gtest/gtest.h>

#include "vision_ocr/ocr_fakes.h"
#include "vision-ocr/per_image.h"

namespace {

using namespace ocrtest;
using V = std::vector<std::string>;

// One image and its scripted readers. By default the page is wider than tall and both readers are
// present, but no pass, transcript or probe row is scripted, so each reading a test doesn't set
// fails.
struct Rig {
  FakeRecogniser recogniser;
  FakePageReader page_reader;
  bool live_text = true;
  bool exists = true;
  std::pair<long, long> size = {1000, 800};

  // The readers only point into this rig, so they must not outlive the call. The fakes keep their
  // logs afterwards, which is how the tests see which readings were made.
  vision_ocr::Record run(bool vertical = false) {
    vision_ocr::Readers readers;
    readers.recogniser = &recogniser;
    readers.live_text = live_text ? &page_reader : nullptr;
    readers.exists = [this](const std::string&) { return exists; };
    readers.pixel_size = [this](const std::string&) { return size; };
    return vision_ocr::process_image(readers, "scan.png", vertical);
  }
  // Probe rows that find the page turned by 180 degrees.
  void page_upside_down() { recogniser.probe_rows[3] = {line(repeat("x", 24), 1)}; }
};

// Ends each line with a bar, so one comparison checks both the text and where the lines divide:
// two lines give "a b c|d e|".
std::string texts(const vision_ocr::Record& record) {
  std::string out;
  for (const auto& l : record["lines"]) out += l["text"].get<std::string>() + "|";
  return out;
}

TEST(OcrPerImage, IdeographsAreReadAgainJapaneseFirst) {
  struct Case { int c1, c2; bool replaced; };
  // The rerun must have more kana and at least 85% of the first pass's characters, rounded down:
  // 101 characters ask for 85.85, and 85 is enough. Each scripted line holds exactly c1 or c2
  // characters, its leading ideograph or kana included.
  const Case cases[] = {{100, 85, true}, {100, 84, false}, {101, 85, true}, {101, 84, false}};
  for (const auto& c : cases) {
    Rig rig;
    rig.recogniser.passes["zh-Hans"] = {line("证" + repeat("x", c.c1 - 1), 0.9f)};
    rig.recogniser.passes["ja-JP"] = {line("あ" + repeat("y", c.c2 - 1), 0.9f)};
    auto record = rig.run();
    EXPECT_EQ(rig.recogniser.modes(), (V{"zh-Hans", "ja-JP"}));
    EXPECT_EQ(texts(record).starts_with("あ"), c.replaced) << c.c1 << " / " << c.c2;
    EXPECT_EQ(record["engine"], "apple_vision");
  }
  // Six characters against four, but no kana in either: length alone doesn't let the
  // Japanese-first pass replace the first.
  Rig no_more_kana;
  no_more_kana.recogniser.passes["zh-Hans"] = {line("证据目录", 0.9f)};
  no_more_kana.recogniser.passes["ja-JP"] = {line("證據目錄一覧", 0.9f)};
  EXPECT_EQ(texts(no_more_kana.run()), "证据目录|");
}

TEST(OcrPerImage, DiacriticsAreReadAgainEuropeanFirstUnlessTheFirstPassSuggestedATurn) {
  struct Case { const char* what; Reading first; V modes; };
  // Only the choice of passes is checked here. The European pass is scripted in each case, so
  // where it is absent from the modes it was not asked for, rather than failed.
  const Case cases[] = {
      {"diacritics", {line("Fa\u00e7ade und Stra\u00dfe", 0.9f)}, {"zh-Hans", "de-DE"}},
      {"section sign", {line("\u00a7 12 of the contract", 0.9f)}, {"zh-Hans", "de-DE"}},
      {"after a suggested turn", {line("R\u00e9sum\u00e9 " + repeat("x", 30), 0.9f, 90)}, {"zh-Hans"}},
      {"neither ideographs nor diacritics", {line("Invoice 2024-03-15", 0.9f)}, {"zh-Hans"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.recogniser.passes["zh-Hans"] = c.first;
    rig.recogniser.passes["de-DE"] = {line("F\u00e4\u00e7\u00e0de", 0.9f)};
    rig.run();
    EXPECT_EQ(rig.recogniser.modes(), c.modes) << c.what;
  }
  // The rerun replaces the first only with more diacritics and 92% of its characters.
  struct Bound { int c1, c2; bool replaced; };
  // The share is rounded down here too: 92% of 101 is 92.92, and 92 characters are enough. The
  // rerun has two diacritics against one, so only its length decides, and the letter y occurs in
  // the rerun alone.
  for (const auto& b : {Bound{100, 92, true}, Bound{100, 91, false}, Bound{101, 92, true}, Bound{101, 91, false}}) {
    Rig rig;
    rig.recogniser.passes["zh-Hans"] = {line("\u00e9" + repeat("x", b.c1 - 1), 0.9f)};
    rig.recogniser.passes["de-DE"] = {line("\u00e9\u00e8" + repeat("y", b.c2 - 2), 0.9f)};
    EXPECT_EQ(texts(rig.run()).find('y') != std::string::npos, b.replaced) << b.c1 << " / " << b.c2;
  }
}

TEST(OcrPerImage, TallPagesWithFewCharactersAreReadWhole) {
  struct Case { const char* what; std::pair<long, long> size; int c; std::string live; bool analysed; bool chosen; };
  // At a width of 1000 a page counts as tall from 1220, and the whole-page reading is made below
  // 80 characters. To be chosen it must also be clearly longer; the bounds fit 1.45 times c, which
  // is 14.5 for 10 characters (15 passes, 14 doesn't) and 29 for 20.
  const Case cases[] = {
      {"1220 high is tall, 79 characters", {1000, 1220}, 79, repeat("z", 200), true, true},
      {"80 characters keep the pass", {1000, 1220}, 80, repeat("z", 200), false, false},
      {"1219 high is not tall", {1000, 1219}, 79, repeat("z", 200), false, false},
      {"c 10 chooses L 15", {1000, 1500}, 10, repeat("z", 15), true, true},
      {"c 10 keeps the pass with L 14", {1000, 1500}, 10, repeat("z", 14), true, false},
      {"c 20 chooses L 29", {1000, 1500}, 20, repeat("z", 29), true, true},
      {"c 20 keeps the pass with L 28", {1000, 1500}, 20, repeat("z", 28), true, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.size = c.size;
    rig.recogniser.passes["zh-Hans"] = {line(repeat("x", c.c), 0.9f)};
    rig.page_reader.transcripts["zh-Hans"] = c.live;
    auto record = rig.run();
    EXPECT_EQ(!rig.page_reader.analysed.empty(), c.analysed) << c.what;
    // The engine and already_ordered change together: a chosen transcript brings its own line
    // order, while a kept pass leaves the flag false even though the whole page was analysed.
    EXPECT_EQ(record["engine"], c.chosen ? "apple_vision_live" : "apple_vision") << c.what;
    EXPECT_EQ(record["already_ordered"], c.chosen) << c.what;
    EXPECT_EQ(record["width"], c.size.first) << c.what;
  }
}

TEST(OcrPerImage, FewCharactersOnAnOrdinaryPageRunTheProbe) {
  struct Case { const char* what; int c; bool upside_down; int rotation; double confidence; bool probed; };
  // The probe runs below 12 characters. The 12-character case also has upside-down probe rows, so
  // a probe made by mistake would turn it. A turn found by the probe is reported with 0.9;
  // otherwise the pass's own 0 degrees and confidence of 1 stand.
  const Case cases[] = {
      {"11 characters, turned page", 11, true, 180, 0.9, true},
      {"11 characters, no turn found", 11, false, 0, 1, true},
      {"12 characters", 12, true, 0, 1, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.recogniser.passes["zh-Hans"] = {line(repeat("x", c.c), 0.9f)};
    if (c.upside_down) rig.page_upside_down();
    auto record = rig.run();
    EXPECT_TRUE(rig.page_reader.analysed.empty()) << c.what << ": not tall and not empty: no whole-page reading";
    EXPECT_EQ(!rig.recogniser.probed.empty(), c.probed) << c.what;
    EXPECT_EQ(record["suggested_rotation_cw"], c.rotation) << c.what;
    EXPECT_EQ(record["orientation_confidence"], c.confidence) << c.what;
  }
}

TEST(OcrPerImage, AnEmptyPassTakesTheWholePageReadingUnlessTheProbeFindsATurn) {
  Rig rig;
  // An empty list is a pass that succeeds without finding a line; leaving the key out would make
  // the pass fail. The page is not tall, so it is the emptiness alone that calls for the
  // whole-page reading.
  rig.recogniser.passes["zh-Hans"] = {};
  rig.page_reader.transcripts["zh-Hans"] = "a b c\nd e";
  auto live = rig.run();
  EXPECT_EQ(live["engine"], "apple_vision_live");
  EXPECT_EQ(texts(live), "a b c|d e|");
  EXPECT_EQ(live["orientation_confidence"], 0) << "the pass's confidence";
  EXPECT_FALSE(rig.recogniser.probed.empty()) << "both readings hold at most 11 characters";

  // The same two readings, but now the probe finds a turn. The transcript is then dropped as well,
  // and the record goes back to the pass with its empty lines and the probe's rotation and
  // confidence.
  Rig turned;
  turned.recogniser.passes["zh-Hans"] = {};
  turned.page_reader.transcripts["zh-Hans"] = "a b c\nd e";
  turned.page_upside_down();
  auto record = turned.run();
  EXPECT_EQ(record["engine"], "apple_vision");
  EXPECT_EQ(record["suggested_rotation_cw"], 180);
  EXPECT_EQ(record["orientation_confidence"], 0.9);
  EXPECT_TRUE(record["lines"].empty());

  // A whole-page reading of 12 characters needs no probe.
  Rig readable;
  readable.recogniser.passes["zh-Hans"] = {};
  readable.page_reader.transcripts["zh-Hans"] = repeat("w", 12);
  // Would bring the engine back to apple_vision if the probe were run.
  readable.page_upside_down();
  EXPECT_EQ(readable.run()["engine"], "apple_vision_live");
  EXPECT_TRUE(readable.recogniser.probed.empty());
}

TEST(OcrPerImage, VerticalTextIsReadWholeFirst) {
  Rig live;
  // Scripted so that a pass made in spite of the transcript would succeed and show up in the log.
  // A whole-page reading that finds text ends a vertical image, with no turn suggested and full
  // confidence.
  live.recogniser.passes["ja-JP"] = {line("x", 0.9f)};
  live.page_reader.transcripts["ja-JP"] = "證據目錄\n第二列";
  auto record = live.run(true);
  EXPECT_EQ(record["engine"], "apple_vision_live");
  EXPECT_EQ(record["orientation_confidence"], 1);
  EXPECT_EQ(record["suggested_rotation_cw"], 0);
  EXPECT_EQ(texts(record), "證據目錄|第二列|");
  EXPECT_TRUE(live.recogniser.pass_languages.empty());

  // Without a whole-page reader: one japaneseFirst pass, no rerun, the probe
  // for a thin reading.
  Rig no_reader;
  no_reader.live_text = false;
  // Ideographs that would bring a second pass on a horizontal page; here the only pass is Japanese
  // first already. Two characters are below the probe's limit of 12, so the turn is found.
  no_reader.recogniser.passes["ja-JP"] = {line("证据", 0.9f)};
  no_reader.page_upside_down();
  record = no_reader.run(true);
  EXPECT_EQ(no_reader.recogniser.modes(), (V{"ja-JP"}));
  EXPECT_EQ(record["suggested_rotation_cw"], 180);

  // An empty whole-page reading: the japaneseFirst pass, read whole again
  // when it found nothing.
  Rig empty;
  empty.recogniser.passes["ja-JP"] = {};
  empty.page_reader.transcripts["ja-JP"] = "";
  record = empty.run(true);
  // Two separate whole-page readings, one before the pass and one after it came back empty, not a
  // retry within one reading: a Japanese-first reading is analysed once. As both are empty, the
  // record stays with the pass.
  EXPECT_EQ(empty.page_reader.analysed, (V{"ja-JP", "ja-JP"}));
  EXPECT_EQ(record["engine"], "apple_vision");
  EXPECT_EQ(empty.recogniser.modes(), (V{"ja-JP"}));
}

TEST(OcrPerImage, ASuggestedTurnEndsTheImage) {
  Rig rig;
  rig.size = {1000, 2000};
  // Both lines ask for the same turn, hence the confidence of 1. The page is tall and its 24
  // characters are fewer than 80, so without the suggested turn the whole-page reading would be
  // due. The probe rows say 180, so the 90 can only come from the pass.
  rig.recogniser.passes["zh-Hans"] = {line(repeat("x", 12), 0.9f, 90), line(repeat("x", 12), 0.9f, 90)};
  rig.page_upside_down();
  auto record = rig.run();
  EXPECT_EQ(record["suggested_rotation_cw"], 90);
  EXPECT_EQ(record["orientation_confidence"], 1);
  EXPECT_TRUE(rig.page_reader.analysed.empty());
  EXPECT_TRUE(rig.recogniser.probed.empty());
}

TEST(OcrPerImage, EveryPathGetsOneRecord) {
  Rig missing;
  missing.exists = false;
  // The whole record is compared, so an extra key fails the test too. A missing file ends before
  // any reading and therefore has no rotation or confidence.
  EXPECT_EQ(missing.run(), (vision_ocr::Record{{"path", "scan.png"}, {"ok", false}, {"engine", "apple_vision"},
                                               {"error", "file_not_found"}, {"lines", vision_ocr::Record::array()}}));
  EXPECT_TRUE(missing.recogniser.pass_languages.empty());

  // A folder: it exists, nothing reads it.
  Rig folder;
  // No pass is scripted, so the pass fails with the message below, and neither the probe nor the
  // whole-page reader gets an image. The failed record carries the pass's message unchanged, a
  // rotation and confidence of 0, and no width.
  folder.size = {0, 0};
  folder.recogniser.pass_error = "not a readable image file";
  folder.recogniser.decodes = false;
  folder.page_reader.loads = false;
  auto record = folder.run();
  EXPECT_EQ(record, (vision_ocr::Record{{"path", "scan.png"}, {"ok", false}, {"engine", "apple_vision"},
                                        {"error", "not a readable image file"}, {"suggested_rotation_cw", 0},
                                        {"orientation_confidence", 0.0}, {"lines", vision_ocr::Record::array()}}));
  // A pass that fails with an empty message gets a fixed error text, so the record still says that
  // something failed.
  Rig no_text;
  no_text.recogniser.pass_error = "";
  EXPECT_EQ(no_text.run()["error"], "vision_perform_failed");
}

}  // namespace
