// ts-vision-ocr as the engine runs it: the real binary on real files, with
// Tesseract reading pages drawn by the fixture script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "support/ocr_pages.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "vision-ocr/records.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run_vision_ocr;

// Works on failed records too, since they carry an empty lines array.
std::vector<std::string> texts(const util::Json& record) {
  std::vector<std::string> out;
  for (const auto& l : record["lines"]) out.push_back(l["text"]);
  return out;
}

// The CRC that PNG chunks end with, computed bit by bit from the low end, starting from all ones
// and inverted at the end.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // The bytes are taken as unsigned, because a negative char would spread its sign over the upper
  // bits of crc.
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its numbers with the high byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG whose header claims `width` x `height` pixels and whose data is one byte.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // The length counts the data alone, while the checksum covers type and data but not the length.
  auto chunk = [](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  // The explicit length 5 keeps the zero bytes; without it the string would end after the first
  // byte and the header would fall short of its 13.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "x") + chunk("IEND", "");
}

// Exit code 2 is for a call without arguments. Images that cannot be read leave the code at 0 and
// are reported one by one in their records.
TEST(OcrTool, CommandLineAndRecordsOfTheRealBinary) {
  auto none = run_vision_ocr({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Usage: ts-vision-ocr [--probe] [--direction ltr|vertical_rl] <image_path ...>\n");
  EXPECT_EQ(none.err.size(), 78u);

  // The two paths after --probe are not read: one capability record is the whole answer.
  auto probe = run_vision_ocr({"--probe", "a.png", "b.png"});
  EXPECT_EQ(probe.code, 0);
  ASSERT_EQ(probe.records.size(), 1u) << probe.out;
  const auto& cap = probe.records[0];
  // All nine fields are checked below, so adding one to the record means updating this test as
  // well.
  EXPECT_EQ(cap.size(), 9u);
  EXPECT_EQ(cap["ok"], true);
  EXPECT_EQ(cap["version"], 3);
  // Tesseract does the reading here, yet the record says apple_vision, so this value does not tell
  // which library ran.
  EXPECT_EQ(cap["engine"], "apple_vision");
  EXPECT_FALSE(cap["arch"].get<std::string>().empty());
  EXPECT_EQ(cap["revision3_multilingual"], true);
  EXPECT_EQ(cap["auto_orientation"], true);
  EXPECT_EQ(cap["vertical_live_text"], true) << "the vertical models are installed";
  const std::vector<std::string> languages = cap["languages"];
  EXPECT_EQ(cap["languages_count"], languages.size());
  // Compared in order and in full: the test needs exactly these models on the machine, and one
  // more or one fewer fails it.
  const std::vector<std::string> installed = {"zh-Hans", "zh-Hant", "ja-JP", "en-US", "de-DE", "fr-FR",
                                              "es-ES", "it-IT", "pt-BR", "nl-NL", "pl-PL", "sv-SE",
                                              "da-DK", "no-NO", "cs-CZ", "ro-RO", "ko-KR"};
  EXPECT_EQ(languages, installed);

  testsupport::TempDir dir;
  const auto text_png = dir.write("notes.png", "plain text, no image").string();
  // 200 million pixels are claimed but the data is no valid image stream, so an attempt to decode
  // it would end in a different error.
  const auto huge = dir.write("huge.png", png_header_only(20000, 10000)).string();
  const auto missing = (dir / "missing.png").string();
  // Both --direction forms are consumed and yield no record. The last --direction has no value
  // after it and is therefore taken as a path, which makes six paths and six records.
  auto run = run_vision_ocr({"--direction", "vertical_rl", missing, dir.path().string(), text_png, huge,
                             "--direction=LTR", missing, "--direction"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.records.size(), 6u) << run.out;
  // A missing file gets these five fields only; the unreadable files below get seven, with the
  // turn and its confidence set to 0.
  const util::Json missing_record = {{"path", missing}, {"ok", false}, {"engine", "apple_vision"},
                                     {"error", "file_not_found"}, {"lines", util::Json::array()}};
  EXPECT_EQ(run.records[0], missing_record);
  for (int i : {1, 2, 3}) {
    const auto& r = run.records[i];
    EXPECT_EQ(r.size(), 7u) << r;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["suggested_rotation_cw"], 0);
    EXPECT_EQ(r["orientation_confidence"], 0);
    EXPECT_TRUE(r["lines"].empty());
  }
  EXPECT_EQ(run.records[1]["path"], dir.path().string());
  EXPECT_EQ(run.records[1]["error"], "not a readable image file");
  EXPECT_EQ(run.records[2]["error"], "not a readable image file");
  EXPECT_EQ(run.records[3]["error"], "image_too_large") << "refused from its header";
  // The same path given twice is answered twice, and the failures in between do not stop the run.
  EXPECT_EQ(run.records[4], missing_record);
  EXPECT_EQ(run.records[5]["path"], "--direction");
  EXPECT_EQ(run.records[5]["error"], "file_not_found");

  // The option uses up both arguments, leaving no image. That is not the usage error of an empty
  // command line, so the code is 0.
  auto directions_only = run_vision_ocr({"--direction", "vertical_rl"});
  EXPECT_EQ(directions_only.code, 0);
  EXPECT_EQ(directions_only.out, "");
}

TEST(OcrTool, DirectionIsTheLastOneGiven) {
  using vision_ocr::parse_command_line;
  struct Case { std::vector<std::string> args; bool vertical; std::vector<std::string> paths; };
  // A separate value is trimmed and compared without regard to case, but a blank after the equals
  // sign is not trimmed, so the second case stays horizontal. An unknown value such as rtl also
  // means horizontal. --probe counts only as the first argument; later it is a path.
  const Case cases[] = {
      {{"--direction", " \tVertical_RL\n", "a.png"}, true, {"a.png"}},
      {{"--direction= vertical_rl", "a.png"}, false, {"a.png"}},
      {{"--direction=VERTICAL_RL", "a.png"}, true, {"a.png"}},
      {{"--direction", "vertical_rl", "--direction", "ltr", "a.png"}, false, {"a.png"}},
      {{"--direction", "rtl", "a.png", "a.png"}, false, {"a.png", "a.png"}},
      {{"a.png", "--probe", "--direction"}, false, {"a.png", "--probe", "--direction"}},
  };
  for (const auto& c : cases) {
    auto cl = parse_command_line(c.args);
    EXPECT_EQ(cl.kind, vision_ocr::CommandLine::Kind::images);
    EXPECT_EQ(cl.vertical, c.vertical) << c.args[0];
    EXPECT_EQ(cl.paths, c.paths);
  }
  EXPECT_EQ(parse_command_line({"--probe", "--direction", "vertical_rl"}).kind, vision_ocr::CommandLine::Kind::probe);
  EXPECT_EQ(parse_command_line({}).kind, vision_ocr::CommandLine::Kind::usage);
}

TEST(OcrTool, JsonLinesAreCompactWithAFallbackForWhatCannotBeWritten) {
  EXPECT_EQ(vision_ocr::json_line(vision_ocr::Record{{"a", 1}, {"b", {0.9877, true}}}), "{\"a\":1,\"b\":[0.9877,true]}\n");
  // JSON has no NaN, so the whole line is replaced rather than the one field, and the reader still
  // gets a valid record.
  const std::string fallback = vision_ocr::json_line(vision_ocr::Record{{"c", std::nan("")}});
  EXPECT_EQ(fallback, "{\"ok\":false,\"error\":\"json_serialize_failed\"}\n");
  EXPECT_EQ(fallback.size(), 45u);
  // 0.98765 * 10000 = 9876.5, a half that goes up to 9877.
  EXPECT_EQ(vision_ocr::round4(0.98765), 0.9877);
  EXPECT_EQ(vision_ocr::round4(-0.00005), -0.0001) << "halves go away from zero";
}

TEST(OcrTool, ReadsMixedScriptsAndSuggestsTheTurnOfAnUpsideDownPage) {
  const auto& pages = testsupport::ocr_pages();
  auto run = run_vision_ocr({(pages / "mixed.png").string(), (pages / "mixed_180.png").string()});
  ASSERT_EQ(run.records.size(), 2u) << run.out << run.err;
  for (const auto& r : run.records) {
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["engine"], "apple_vision");
    EXPECT_EQ(r["already_ordered"], false);
    EXPECT_GT(r["width"].get<int>(), 500);
    // Both pages must give the same lines in the same order, so the upside-down one is expected in
    // reading order, not from its top edge down.
    EXPECT_EQ(texts(r), (std::vector<std::string>{"证据目录", "Invoice 2024-03-15"})) << r;
    for (const auto& l : r["lines"]) {
      EXPECT_GT(l["confidence"].get<double>(), 0.8);
      for (double v : l["bbox"]) EXPECT_TRUE(v >= 0 && v <= 1);
    }
  }
  const auto& upright = run.records[0];
  EXPECT_EQ(upright["suggested_rotation_cw"], 0);
  EXPECT_EQ(upright["orientation_confidence"], 1);
  // The second bbox value is the top, counted from the upper edge of the page as stored. On the
  // turned page the first line therefore has the larger one.
  EXPECT_LT(upright["lines"][0]["bbox"][1].get<double>(), upright["lines"][1]["bbox"][1].get<double>());
  const auto& turned = run.records[1];
  EXPECT_EQ(turned["suggested_rotation_cw"], 180);
  EXPECT_EQ(turned["orientation_confidence"], 1);
  EXPECT_GT(turned["lines"][0]["bbox"][1].get<double>(), turned["lines"][1]["bbox"][1].get<double>())
      << "boxes stay where the lines stand on the turned page";
}

// With every installed language loaded, one A4 page took CPU-minutes; with
// the preferred ones it takes seconds. The limit leaves room for a loaded
// two-core machine.
TEST(OcrTool, FullA4PageIsReadWithinMinutesNotCpuMinutesOfLanguageModels) {
  const auto page = (testsupport::ocr_pages() / "page.png").string();
  const auto start = std::chrono::steady_clock::now();
  auto run = run_vision_ocr({page});
  // Wall-clock time for the whole process, including start-up and loading the models.
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.records.size(), 1u) << run.out << run.err;
  const auto& r = run.records[0];
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["width"], 2480);
  const auto lines = texts(r);
  // Stops the test here on a wrong count, because lines[4] is read below.
  ASSERT_EQ(lines.size(), 5u) << r;
  EXPECT_EQ(lines[0], "民事起诉状");
  EXPECT_EQ(lines[3], "LOAN AGREEMENT");
  EXPECT_EQ(lines[4], "Invoice 2024-03-15, amount due USD 8,000.00");
  EXPECT_LT(seconds, 120.0);
}

// Vertical reading marks its record with another engine name and already_ordered, and gives the
// column as one line whose box is the whole image.
TEST(OcrTool, ReadsAVerticalColumnWhole) {
  const auto column = (testsupport::ocr_pages() / "vertical.png").string();
  auto run = run_vision_ocr({"--direction", " Vertical_RL ", column});
  ASSERT_EQ(run.records.size(), 1u) << run.out << run.err;
  const auto& r = run.records[0];
  EXPECT_EQ(r["engine"], "apple_vision_live");
  EXPECT_EQ(r["already_ordered"], true);
  EXPECT_EQ(r["orientation_confidence"], 1);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"證據目錄"}));
  EXPECT_EQ(r["lines"][0]["bbox"], (util::Json{0, 0, 1, 1}));
}

// Under an address-space limit the tool ended on an uncaught std::bad_alloc
// (SIGABRT, nothing for the engine to show); it now says why and exits 1.
TEST(OcrTool, RunningOutOfMemoryAnswersAMessage) {
  // Sanitizers reserve far more address space than the limit below allows, so the tool could not
  // even start under them.
  SKIP_ADDRESS_SPACE_LIMIT_UNDER_SANITIZERS();
  const auto scan = fs::path(TESSORIN_TEST_FIXTURES) / "import" / "scan.png";
  // 200u << 20 is 200 MiB of address space.
  auto run = run_vision_ocr({scan.string()}, 200u << 20);
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.err, "内存不足\n");
  // No half-written record may reach the engine before the message.
  EXPECT_EQ(run.out, "");
}

}  // namespace
