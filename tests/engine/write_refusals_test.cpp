// Engine commands that write a file the user asked for, into a target that
// refuses the write: a full file system where one can be mounted here, and a
// bound on the size of a file the engine writes.
#include <gtest/gtest.h>

#include <random>

#include "cases/cases_fixture.h"
#include "import/import_fixture.h"
#include "support/write_bounds.h"

namespace {

using casetest::Commands;
using util::Json;
namespace fs = std::filesystem;

// Text that no ZIP shrinks below a few tens of kilobytes.
std::string noise(std::size_t n) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 gen(52);
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i % 80 == 79) ? '\n' : kLetters[pick(gen)];
  return s;
}

// A redacted export in "single_md" answered "脱敏导出失败: redact-export: No space
// left on device" (English, no place), and a Word file the disk refused half
// way left python-docx's ZIP to be closed again when collected, writing a
// ZipFile.__del__ traceback into the minutes' message. Each command now
// answers "无法写入文件 {path} ({reason})" in its own frame, and nothing more.
TEST(EngineWriteRefusals, RefusedOutputIsNamedAsAWriteOfThatFileInTheCommandsFrame) {
  constexpr std::uint64_t kBound = 64 * 1024;
  importtest::EngineRoot e;
  const std::string big = noise(120 * 1024);
  e.exec("INSERT INTO documents (id, case_id, doc_title, created_at) VALUES ('d1', 'c1', '流水', '1')");
  e.exec("INSERT INTO blocks (id, case_id, doc_id, block_index, content_text) VALUES ('b1', 'c1', 'd1', 0, '" + big +
         "')");
  // A catalog of a few rows with long titles: a Word table of many rows takes
  // python-docx long to build.
  e.exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 31) "
         "INSERT INTO documents (id, case_id, doc_title, created_at) "
         "SELECT 'd' || i, 'c1', hex(randomblob(2000)), i FROM n");

  testsupport::TempDir out, bin;
  for (const auto& bound : testsupport::write_refusals(bin.path(), kBound)) {
    SCOPED_TRACE(bound.name);
    const fs::path disk = out / bound.name;
    fs::create_directories(disk);
    auto small = bound.mount ? testsupport::SmallFileSystem::mount(disk, kBound) : nullptr;
    e.exec("UPDATE cases SET source_dir = '" + disk.string() + "' WHERE id = 'c1'");
    Commands cmd(e.root(), e.db_path(), bound.python);
    const std::string reason = " (" + bound.reason + ")";

    struct Case {
      std::string command;
      fs::path file;
      Json args;  // with the file
      std::string frame;
    };
    auto redacted = [&](const char* mode, const fs::path& p) {
      return Json{{"req", {{"case_id", "c1"}, {"mode", mode}, {"output_path", p.string()}, {"include_summary", true}}}};
    };
    const fs::path md = disk / "all.md", map = disk / "map.zip", zip = disk / "all.zip";
    const fs::path complaint = disk / "起诉状.docx", catalog = disk / "证据目录.docx";
    const Case cases[] = {
        {"export_redacted_bundle", md, redacted("single_md", md), "脱敏导出失败"},
        {"export_redacted_bundle", map, redacted("map", map), "脱敏导出失败"},
        {"export_redacted_bundle", zip, redacted("all", zip), "脱敏导出失败"},
        {"export_markdown_deliverable_docx", complaint,
         {{"caseId", "c1"}, {"docKind", "complaint"}, {"title", "民事起诉状"}, {"contentMarkdown", big},
          {"outputPath", complaint.string()}},
         "导出法院标准 Word 文档失败"},
        {"export_case_report", catalog, {{"req", {"c1", "evidence_catalog", "docx", catalog.string()}}}, "导出失败"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file.filename().string());
      auto r = cmd.call(c.command, c.args);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.frame + ": 无法写入文件 " + c.file.string() + reason);
      EXPECT_FALSE(fs::exists(c.file));
    }

    // The minutes go into the case's folder; their Markdown (small) is the
    // program's own write, the Word file the engine's.
    auto minutes = cmd.call("finalize_meeting_minutes_docx",
                            {{"caseId", "c1"}, {"mdFileStem", "会谈记录"}, {"docxFileStem", "会谈笔录"},
                             {"markdownContent", "# 会谈\n"}, {"existingMdPath", nullptr}, {"recordingWavPath", nullptr},
                             {"startedAt", "2024-01-01 10:00"}, {"endedAt", "2024-01-01 10:30"},
                             {"durationDisplay", "30:00"}, {"utterances", Json::array({{{"text", big}}})},
                             {"autoOpenWord", false}});
    ASSERT_FALSE(minutes);
    const std::string head = "生成 Word《会谈笔录》失败: 无法写入文件 " + disk.string() + "/";
    EXPECT_TRUE(minutes.error().starts_with(head)) << minutes.error();
    EXPECT_TRUE(minutes.error().ends_with("/会谈笔录.docx" + reason)) << minutes.error();
    EXPECT_EQ(minutes.error().find('\n'), std::string::npos) << "no traceback: " << minutes.error();
  }
}

}  // namespace
