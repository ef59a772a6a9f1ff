// Region OCR through the real program, the real engine script and the real
// OCR tool, on vault pages holding the OCR test pages.
#include <fstream>

#include "import/import_fixture.h"
#include "support/char_errors.h"
#include "support/headless_driver.h"
#include "support/ocr_pages.h"
#include "util/text.h"
#include "vision-ocr/chinese_forms.h"

namespace {

using importtest::EngineRoot;
using util::Json;
namespace fs = std::filesystem;

Json region(const std::string& page, std::vector<double> rect, int rotation) {
  return {{"cmd", "ocr_cropped_page_region"},
          {"args", {{"req", {{"case_id", "c1"}, {"page_id", page}, {"norm_rect", rect}, {"rotation_deg", rotation}}}}}};
}

// One scanned document of case c1 whose pages, in order, hold the OCR test
// pages `images` (ids given with them).
void scanned_pages(const EngineRoot& e, const std::vector<std::pair<std::string, std::string>>& images) {
  const fs::path pages = e.root() / "out/vault/runs/c1/scan/pages";
  fs::create_directories(pages);
  e.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type) "
         "VALUES ('r1', 'c1', 'scan.pdf', 'inbox/scan.pdf', 'h', 1, 'pdf')");
  e.exec("INSERT INTO documents (id, case_id, raw_file_id, doc_title, page_start, page_end) "
         "VALUES ('d1', 'c1', 'r1', 'scan', 1, " + std::to_string(images.size()) + ")");
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& [id, image] = images[i];
    const std::string name = "page_000" + std::to_string(i + 1) + fs::path(image).extension().string();
    fs::copy_file(testsupport::ocr_pages() / image, pages / name);
    e.exec("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path) VALUES ('" + id +
           "', 'c1', 'd1', 'r1', " + std::to_string(i + 1) + ", 'out/vault/runs/c1/scan/pages/" + name + "')");
  }
}

TEST(RegionOcrOnTheRealEngine, ReadsTheSelectedRegionAsTheReaderShowsIt) {
  EngineRoot e;
  scanned_pages(e, {{"up", "mixed.png"}, {"turned", "mixed_180.png"}});

  auto run = testsupport::run_headless(e.root(), {
      region("up", {0, 0.5, 1, 1}, 0),
      // The turned page as the reader shows it after turning it by 180°.
      region("turned", {0, 0.5, 1, 1}, 180),
      // Edges out of order and outside the image are put in order and clamped.
      region("up", {1.2, 1.3, -0.1, 0.5}, 0),
      region("up", {0.5, 0.2, 0.5, 0.9}, 0),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const auto answers = run.answers("ocr_cropped_page_region");
  ASSERT_EQ(answers.size(), 4u) << run.stdout_text;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]["ok"].get<bool>()) << answers[i];
    const Json& r = answers[i]["answer"];
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["engine"], "apple_vision");
    EXPECT_EQ(r["text"], "Invoice 2024-03-15");
    EXPECT_EQ(r["char_count"], 17);
    EXPECT_GT(r["mean_confidence"].get<double>(), 0.5);
    EXPECT_TRUE(r["error"].is_null());
  }
  // An empty region is the engine's answer, not a failure of the command.
  const Json& empty = answers[3]["answer"];
  EXPECT_EQ(empty["ok"], false) << answers[3];
  EXPECT_EQ(empty["error"], "框选区域为空");
  EXPECT_EQ(empty["engine"], "none");
}

// A crop of a simplified page's title came out in traditional forms
// ("人民共和國人民法院組織法"), one of a traditional title in simplified ones.
TEST(RegionOcrOnTheRealEngine, ATitleIsReadInTheChineseFormItIsPrintedIn) {
  EngineRoot e;
  scanned_pages(e, {{"hans", "forms_hans.jpg"}, {"hant", "forms_hant.jpg"}});
  auto run = testsupport::run_headless(e.root(), {region("hans", {0.1, 0.05, 0.8, 0.25}, 0),
                                                  region("hant", {0.1, 0.05, 0.8, 0.25}, 0)});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const auto answers = run.answers("ocr_cropped_page_region");
  ASSERT_EQ(answers.size(), 2u) << run.stdout_text;
  struct Case { const char* fixture; vision_ocr::ChineseForm other; };
  const Case cases[] = {{"forms_hans.txt", vision_ocr::ChineseForm::traditional},
                        {"forms_hant.txt", vision_ocr::ChineseForm::simplified}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::ifstream in(fs::path(TESSORIN_TEST_FIXTURES) / "vision_ocr" / cases[i].fixture);
    std::string title;
    std::getline(in, title);
    SCOPED_TRACE(title);
    const Json& r = answers[i]["answer"];
    ASSERT_EQ(r["ok"], true) << answers[i];
    const std::string text = r["text"];
    std::string other_form;
    for (std::size_t pos = 0; pos < text.size();)
      if (const char32_t c = util::next_scalar(text, pos); vision_ocr::chinese_form_of(c) == cases[i].other)
        util::append_utf8(other_form, c);
    EXPECT_EQ(other_form, "") << text;
    EXPECT_LE(testsupport::edit_distance(testsupport::comparable_text(title, true),
                                         testsupport::comparable_text(text, true)), 2u) << text;
  }
}

}  // namespace
