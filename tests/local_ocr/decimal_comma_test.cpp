// The program under a user's decimal-comma locale (de_DE.UTF-8, set from the
// environment as GTK sets it in the desktop program): numbers handed to the
// engine and decimals in messages keep the decimal point.
#include <langinfo.h>
#include <locale.h>

#include <fstream>

#include "import/import_fixture.h"
#include "proc_util/io.h"
#include "support/headless_driver.h"
#include "support/ocr_pages.h"

namespace {

using importtest::EngineRoot;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using util::Json;
namespace fs = std::filesystem;

// de_DE.UTF-8 compiled into `locpath` from Debian's locale sources.
void build_german_locale(const fs::path& locpath) {
  proc_util::Command cmd("localedef");
  cmd.args = {"-i", "de_DE", "-f", "UTF-8", (locpath / "de_DE.UTF-8").string()};
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  auto done = proc_util::collect(*child, "");
  ASSERT_TRUE(done && done->status.success()) << (done ? done->err : done.error());
  // The locale as the C library loads it: a decimal comma.
  ScopedEnv env("LOCPATH", locpath.string());
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(german, static_cast<locale_t>(nullptr));
  EXPECT_STREQ(nl_langinfo_l(RADIXCHAR, german), ",");
  freelocale(german);
}

TEST(DecimalCommaLocale, RegionOcrArgumentsAndSizeMessagesKeepTheDecimalPoint) {
  TempDir locales;
  build_german_locale(locales.path());
  EngineRoot e;
  const fs::path pages = e.root() / "out/vault/runs/c1/scan/pages";
  fs::create_directories(pages);
  fs::copy_file(testsupport::ocr_pages() / "mixed.png", pages / "page_0001.png");
  e.exec("INSERT INTO documents (id, case_id, doc_title, page_start, page_end) VALUES ('d1', 'c1', 'scan', 1, 1)");
  e.exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num, image_rel_path) "
         "VALUES ('p1', 'c1', 'd1', 1, 'out/vault/runs/c1/scan/pages/page_0001.png')");
  // 256.5 MiB, a sparse file: refused by its size before it is read.
  const std::string big = "out/vault/runs/c1/big/page_0001.png";
  fs::create_directories((e.root() / big).parent_path());
  std::ofstream(e.root() / big).put('x');
  fs::resize_file(e.root() / big, (256ull << 20) + (512ull << 10));

  auto cmd = testsupport::headless_command(e.root());
  cmd.env("LOCPATH", locales.path().string());
  cmd.env("LANG", "de_DE.UTF-8");
  cmd.env("LC_ALL", "de_DE.UTF-8");
  auto run = testsupport::run_headless(cmd, {
      {{"cmd", "ocr_cropped_page_region"},
       {"args", {{"req", {{"case_id", "c1"}, {"page_id", "p1"}, {"norm_rect", {0, 0.5, 1, 1}}}}}}},
      {{"cmd", "read_page_image_data_url"}, {"args", {{"imageRelPath", big}}}},
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  const auto region = run.answers("ocr_cropped_page_region");
  ASSERT_EQ(region.size(), 1u) << run.stdout_text;
  const Json& r = region[0]["answer"];
  EXPECT_EQ(r["ok"], true) << "the crop reached the engine as four numbers: " << r;
  EXPECT_EQ(r["text"], "Invoice 2024-03-15");
  EXPECT_GT(r["mean_confidence"].get<double>(), 0.5);

  const auto image = run.answers("read_page_image_data_url");
  ASSERT_EQ(image.size(), 1u) << run.stdout_text;
  EXPECT_EQ(image[0]["answer"], "图像体积过大 (256.5 MB)");
}

}  // namespace
