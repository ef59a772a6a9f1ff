// A batch import of workbooks that expand far past their size, through the
// program headless with the real engine and its decoder tool.
#include <gtest/gtest.h>

#include <algorithm>

#include "import/import_fixture.h"
#include "native_doc/workbook_writer.h"
#include "support/headless_driver.h"

namespace {

using util::Json;
namespace fs = std::filesystem;

Json call(const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// A 96 KB workbook whose one shared string of 30,000 characters fills
// 35,000 cells was imported for ten minutes at a peak of 4 GB, grew the
// vault and the run folder by 3 GB each, and was reported a success. Its
// item (and the same in the legacy format, which the program decodes
// itself before the engine) now fails with the decoder's bound, nothing
// decoded is kept, and the batch goes on to the next item.
TEST(ExpandingWorkbookImport, SmallWorkbookGrowingToGigabytesFailsItsItemAndTheBatchGoesOn) {
  importtest::EngineRoot e;
  const auto xlsx = e.write("expands.xlsx", testwb::xlsx_long_string_in_many_cells());
  const auto xls = e.write("expands.xls", testwb::xls_reused_string(std::string(30'000, 'q'), 35'000));
  const auto ledger = e.write("台账.xlsx", testwb::realistic_xlsx(2'000));
  const fs::path vault = e.root() / "out" / "vault";
  const std::uint64_t before = tree_bytes(vault);

  Json items = Json::array();
  for (const auto& p : {xlsx, xls, ledger}) items.push_back({{"pdf_path", p.string()}});
  auto run = testsupport::run_headless(e.root(), {call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", items}}}})});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const auto progress = run.events("import-progress");
  ASSERT_FALSE(progress.empty()) << run.stdout_text;
  EXPECT_EQ(progress.back()["stage"], "batch_completed");
  EXPECT_EQ(progress.back()["message"], "批量任务结束：成功 1 / 3 份，失败 2 份。");

  const std::string refused = "解析失败 (UNREADABLE_FILE): 无法打开电子表格: 单元格文字过多（合计超过 ";
  const std::string ratio = " MiB：上限为文件大小的 100 倍，至少 32 MiB）";
  for (const std::string name : {"expands.xlsx", "expands.xls"}) {
    const auto failed = std::ranges::find_if(progress, [&](const Json& ev) {
      return ev["file_name"] == name && ev["stage"] == "failed";
    });
    ASSERT_NE(failed, progress.end()) << name << "\n" << run.stdout_text;
    const std::string message = (*failed)["message"];
    EXPECT_TRUE(message.starts_with(refused) && message.ends_with(ratio)) << name << ": " << message;
    EXPECT_FALSE(fs::exists(e.runs() / fs::path(name).stem() / "blocks.jsonl")) << name;
  }
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_GE(e.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%需补充借条原件%'"), 1);
  // What the import kept: the ledger's rows, the copies of the three files
  // and the vault's own tables; far from the gigabytes of the expansion.
  EXPECT_LT(tree_bytes(vault) - before, 24u << 20);
  EXPECT_LT(tree_bytes(e.runs() / "expands"), 1u << 20);
}

}  // namespace
