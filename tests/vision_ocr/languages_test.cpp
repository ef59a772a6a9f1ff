// The real tool reading every language it reports: one printed line in
// each, and degraded scans in Chinese, Korean and Polish.
#include <gtest/gtest.h>

#include <fstream>

#include "support/char_errors.h"
#include "support/ocr_pages.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run_vision_ocr;

struct Printed {
  std::string language, text;
};

// lines.tsv: identifier, font, text (the lines make_pages.sh prints).
std::vector<Printed> printed_lines() {
  std::ifstream in(fs::path(TESSORIN_TEST_FIXTURES) / "vision_ocr" / "lines.tsv");
  std::vector<Printed> out;
  for (std::string row; std::getline(in, row);) {
    const auto tab1 = row.find('\t'), tab2 = row.find('\t', tab1 + 1);
    out.push_back({row.substr(0, tab1), row.substr(tab2 + 1)});
  }
  return out;
}

std::string read_text(const util::Json& record) {
  std::string out;
  for (const auto& l : record["lines"]) out += l["text"].get<std::string>() + "\n";
  return out;
}

bool ideographic(const std::string& language) {
  return language.starts_with("zh") || language.starts_with("ja") || language.starts_with("ko");
}

std::size_t errors(const std::string& expected, const std::string& read, bool ideographic) {
  return testsupport::edit_distance(testsupport::comparable_text(expected, ideographic),
                                    testsupport::comparable_text(read, ideographic));
}

std::string fixture_text(const std::string& name) {
  std::ifstream in(fs::path(TESSORIN_TEST_FIXTURES) / "vision_ocr" / name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stock tesseract command's reading of `image` with the one `model`.
std::string bare_tesseract(const std::string& image, const std::string& model) {
  auto run = testsupport::run_program("tesseract", {image, "stdout", "-l", model}, {{"OMP_THREAD_LIMIT", "1"}});
  EXPECT_EQ(run.code, 0) << run.err;
  return run.out;
}

// A pass loaded only its first three languages and English: Korean never,
// and no Polish or Czech letters ("Łodzi" came out "todzi").
TEST(OcrLanguages, ReadsOneLineInEveryLanguageTheProbeReports) {
  auto probe = run_vision_ocr({"--probe"});
  ASSERT_EQ(probe.records.size(), 1u) << probe.out;
  const std::vector<std::string> reported = probe.records[0]["languages"];
  const auto lines = printed_lines();
  std::vector<std::string> paths, texts;
  for (const auto& language : reported) {
    auto found = std::find_if(lines.begin(), lines.end(), [&](const Printed& p) { return p.language == language; });
    ASSERT_NE(found, lines.end()) << "no printed line in " << language;
    paths.push_back((testsupport::ocr_pages() / ("line_" + language + ".png")).string());
    texts.push_back(found->text);
  }
  auto run = run_vision_ocr(paths);
  ASSERT_EQ(run.records.size(), reported.size()) << run.out << run.err;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    SCOPED_TRACE(reported[i]);
    EXPECT_EQ(run.records[i]["ok"], true);
    EXPECT_LE(errors(texts[i], read_text(run.records[i]), ideographic(reported[i])), 2u) << read_text(run.records[i]);
  }
}

// A Chinese scan lost its heading line "1.最高人民法院的判决；" and came out
// partly in traditional or Japanese forms; a Korean scan came out as noise.
TEST(OcrLanguages, DegradedScansAreReadWholeInTheirOwnScript) {
  struct Case { const char* language; bool ideographic; };
  const Case cases[] = {{"zh", true}, {"ko", true}, {"pl", false}};
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back((testsupport::ocr_pages() / ("scan_" + std::string(c.language) + ".jpg")).string());
  auto run = run_vision_ocr(paths);
  ASSERT_EQ(run.records.size(), std::size(cases)) << run.out << run.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].language);
    const std::string expected = fixture_text("scan_" + std::string(cases[i].language) + ".txt");
    const auto& record = run.records[i];
    EXPECT_EQ(record["ok"], true);
    EXPECT_EQ(record["suggested_rotation_cw"], 0);
    EXPECT_LE(errors(expected, read_text(record), cases[i].ideographic), 4u) << read_text(record);
  }
}

// A degraded traditional statute came out partly in simplified forms (國
// as 国, 條 as 条): 21.8% of its characters wrong against 15.3% for
// tesseract with the traditional model.
TEST(OcrLanguages, SimplifiedAndTraditionalScansAreReadInTheirOwnForm) {
  struct Case { const char* page; const char* model; };
  const Case cases[] = {{"forms_hans", "chi_sim"}, {"forms_hant", "chi_tra"}};
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back((testsupport::ocr_pages() / (std::string(c.page) + ".jpg")).string());
  auto run = run_vision_ocr(paths);
  ASSERT_EQ(run.records.size(), std::size(cases)) << run.out << run.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].page);
    const std::string expected = fixture_text(std::string(cases[i].page) + ".txt");
    const auto length = static_cast<double>(testsupport::comparable_text(expected, true).size());
    const std::string read = read_text(run.records[i]), bare = bare_tesseract(paths[i], cases[i].model);
    const double tool_rate = static_cast<double>(errors(expected, read, true)) / length;
    const double bare_rate = static_cast<double>(errors(expected, bare, true)) / length;
    EXPECT_LE(tool_rate, 1.1 * bare_rate + 0.02) << read << "\n" << bare;
  }
}

}  // namespace
