// Region OCR through the real program, the real engine script and the real
// OCR tool, on vault pages holding the OCR test pages.
#include "import/import_fixture.h"
#include "support/headless_driver.h"
#include "support/ocr_pages.h"

namespace {

using importtest::EngineRoot;
using util::Json;
namespace fs = std::filesystem;

Json region(const std::string& page, std::vector<double> rect, int rotation) {
  return {{"cmd", "ocr_cropped_page_region"},
          {"args", {{"req", {{"case_id", "c1"}, {"page_id", page}, {"norm_rect", rect}, {"rotation_deg", rotation}}}}}};
}

TEST(RegionOcrOnTheRealEngine, ReadsTheSelectedRegionAsTheReaderShowsIt) {
  EngineRoot e;
  const fs::path pages = e.root() / "out/vault/runs/c1/scan/pages";
  fs::create_directories(pages);
  fs::copy_file(testsupport::ocr_pages() / "mixed.png", pages / "page_0001.png");
  fs::copy_file(testsupport::ocr_pages() / "mixed_180.png", pages / "page_0002.png");
  e.exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type) "
         "VALUES ('r1', 'c1', 'scan.pdf', 'inbox/scan.pdf', 'h', 1, 'pdf')");
  e.exec("INSERT INTO documents (id, case_id, raw_file_id, doc_title, page_start, page_end) "
         "VALUES ('d1', 'c1', 'r1', 'scan', 1, 2)");
  e.exec("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height) VALUES "
         "('up', 'c1', 'd1', 'r1', 1, 'out/vault/runs/c1/scan/pages/page_0001.png', 578, 218), "
         "('turned', 'c1', 'd1', 'r1', 2, 'out/vault/runs/c1/scan/pages/page_0002.png', 578, 218)");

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

}  // namespace
