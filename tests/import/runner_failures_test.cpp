// How the transcription runners end on files they cannot read: every page of
// a PDF is stored or named, and a failure reaches the user as one clean line,
// never a Python traceback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "import/batch_rig.h"
#include "support/write_bounds.h"

namespace {

using namespace importtest;
using sidecar::ItemCompleted;
using sidecar::ItemFailure;

fs::path copy_in(const EngineRoot& e, const std::string& fixture_name, const std::string& as) {
  const auto target = e.root() / "inbox" / as;
  fs::create_directories(target.parent_path());
  fs::copy_file(fixture("import/" + fixture_name), target);
  return target;
}

void write_runner(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << body;
}

bool one_clean_line(const std::string& text) {
  return text.find("Traceback") == std::string::npos && text.find('\n') == std::string::npos &&
         text.find("File \"") == std::string::npos;
}

TEST(RunnerFailures, PdfPageCountComesFromTheFileAndEveryPageIsStoredWithItsImage) {
  EngineRoot e;
  const auto src = copy_in(e, "four_pages.pdf", "record.pdf");
  Recorder rec;
  auto outcome = sidecar::run_single_item(e.request(src, e.vision_runner(), R"({"options":{"dpi":72}})"), rec.fn());
  auto done = as<ItemCompleted>(outcome);
  ASSERT_NE(done, nullptr) << rec.dump();
  EXPECT_EQ(done->pages, 4u);
  EXPECT_EQ(rec.find("render_done")->message, "PDF 渲染完成，共 4 页");
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages"), 4);
  // Each page holds its own text and its own image, whichever process rendered it.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const std::string page = "(SELECT id FROM pages WHERE seq_page_num = " + std::to_string(n) + ")";
    EXPECT_EQ(e.text("SELECT content_text FROM blocks WHERE page_id = " + page),
              "Page " + std::to_string(n) + " of the hearing record, signed 2021-0" + std::to_string(n) + "-15.");
    const std::string image = e.text("SELECT image_rel_path FROM pages WHERE id = " + page);
    EXPECT_TRUE(image.ends_with("/pages/page_000" + std::to_string(n) + ".png")) << image;
    EXPECT_TRUE(fs::exists(e.root() / image)) << image;
  }
}

TEST(RunnerFailures, DamagedPageTreeFailsNamingTheUnreadablePagesInsteadOfStoringOnePage) {
  // pdfinfo counts 4 pages; the objects of pages 2 to 4 are gone, so the
  // text layer holds page 1 only.
  EngineRoot e;
  const auto src = copy_in(e, "four_pages_damaged_tree.pdf", "record.pdf");
  Recorder rec;
  auto outcome = sidecar::run_single_item(e.request(src, e.vision_runner(), R"({"options":{"dpi":72}})"), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "PDF_PAGES_UNREADABLE");
  EXPECT_EQ(failed->text, "PDF 文件第 2-4 页无法读取（共 4 页，文件可能已损坏）");
  EXPECT_EQ(rec.said.back().message, "解析失败 (PDF_PAGES_UNREADABLE): PDF 文件第 2-4 页无法读取（共 4 页，文件可能已损坏）");
  EXPECT_EQ(rec.find("render_done"), nullptr);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 0);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages"), 0);
}

TEST(RunnerFailures, TextAndWordFilesDoNotClaimAPdfWasRendered) {
  EngineRoot e;
  const fs::path sources[] = {e.write("note.txt", "一份说明。"), copy_in(e, "loan.docx", "loan.docx")};
  for (const auto& src : sources) {
    SCOPED_TRACE(src.filename().string());
    Recorder rec;
    auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), rec.fn());
    auto done = as<ItemCompleted>(outcome);
    ASSERT_NE(done, nullptr) << rec.dump();
    EXPECT_EQ(done->pages, 1u);
    EXPECT_EQ(rec.find("render_done"), nullptr) << rec.dump();
    EXPECT_TRUE(rec.find("page_done")->message.starts_with("第 1 / 1 页完成")) << rec.dump();
  }
}

TEST(RunnerFailures, UnexpectedErrorsReachTheUserAsOneCleanLine) {
  EngineRoot e;
  // Runners of our own beside the real ones, built on the same shared main.
  const std::string prelude = "import sys\nsys.path.insert(0, " + util::Json(e.root().string()).dump() + ")\n";
  write_runner(e.root() / "engines/test/raises.py", prelude + R"(from core.intake.transcribe import main
def transcribe(args, config, folder, events):
    raise ValueError("cell B2 is bad\n  near row 7")
sys.exit(main("test", "raises", transcribe))
)");
  write_runner(e.root() / "engines/test/import_fails.py", prelude + "from core.intake import transcribe\nimport module_that_is_missing\n");
  struct Case {
    std::string name;
    fs::path source, runner;
    std::string code, text;
  } cases[] = {
      {"Word file failing its CRC check", copy_in(e, "crc_damaged.docx", "contract.docx"), e.office_runner(),
       "FILE_DAMAGED", "Word 文件已损坏 (CRC 校验失败)"},
      {"exception inside a runner", e.write("a.txt", "x"), e.root() / "engines/test/raises.py", "ENGINE_ERROR",
       "ValueError: cell B2 is bad near row 7"},
      {"exception while a runner loads", e.write("b.txt", "x"), e.root() / "engines/test/import_fails.py",
       "RUNNER_EXIT_1", "ModuleNotFoundError: No module named 'module_that_is_missing'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto outcome = sidecar::run_single_item(e.request(c.source, c.runner), rec.fn());
    auto failed = as<ItemFailure>(outcome);
    ASSERT_NE(failed, nullptr) << rec.dump();
    EXPECT_EQ(failed->code, c.code);
    EXPECT_EQ(failed->text, c.text);
    EXPECT_EQ(rec.said.back().message, "解析失败 (" + c.code + "): " + c.text);
    for (const auto& s : rec.said) EXPECT_TRUE(one_clean_line(s.message)) << s.message;
  }
}

// Root reads every file whatever its mode; the engine then runs without the
// capabilities that allow it, as an ordinary user would.
std::string interpreter_bound_by_file_modes(const fs::path& folder) {
  if (geteuid() != 0) return testsupport::ScriptedEngine::python();
  const auto wrapper = folder / "python-without-dac";
  std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --bounding-set=-dac_override,-dac_read_search "
                         << testsupport::ScriptedEngine::python() << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper.string();
}

TEST(RunnerFailures, FileWithoutReadPermissionFailsWithOneCleanLineNotATraceback) {
  testsupport::TempDir bin;
  BatchRig rig(interpreter_bound_by_file_modes(bin.path()));
  const auto src = rig.e.write("secret.txt", "机密内容");
  ASSERT_EQ(chmod(src.c_str(), 0), 0);
  const std::string job = rig.start({src});
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["message"], "批量任务结束：成功 0 / 1 份，失败 1 份。");
  auto failed = rig.wait_for(job, [](const util::OrderedJson& ev) { return ev["stage"] == "failed"; });
  EXPECT_EQ(failed["event"], "INPUT_UNREADABLE");
  EXPECT_EQ(failed["message"], "解析失败 (INPUT_UNREADABLE): 无法读取文件（没有读取权限）: secret.txt");
  for (const auto& ev : rig.events(job)) EXPECT_TRUE(one_clean_line(ev["message"].get<std::string>())) << ev.dump();
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM raw_files"), 0);
}

// A write the disk refuses, in each place a runner writes: its own files
// (the blocks of a text), the decoder's output (a GB18030 table), the pages
// pdftoppm renders and a TIFF scan stored as PNG. Before, a full disk read
// "解析失败 (INPUT_UNREADABLE): 无法读取文件 (No space left on device)", and a
// page pdftoppm left half written was taken for the page.
TEST(RunnerFailures, FullDiskDuringImportIsAWriteFailureNamingTheRunFolder) {
  struct Input {
    std::string name, content;
  };
  std::string text, table;
  for (int i = 0; i < 20000; ++i) text += "甲方：张三，借款十万元。\n";
  for (int i = 0; i < 30000; ++i) table += "\xbc\xd7,\xd2\xd2\n";  // 甲,乙 in GB18030: no UTF-8
  const std::vector<Input> inputs{{"loan.txt", text}, {"ledger.csv", table},
                                  {"record.pdf", testsupport::read_file(fixture("import/four_pages.pdf"))},
                                  {"scan.tif", ""}};
  testsupport::TempDir bin;
  for (const auto& bound : testsupport::write_refusals(bin.path(), 16 * 1024)) {
    SCOPED_TRACE(bound.name);
    BatchRig rig(bound.python);
    rig.use_local_endpoint();
    std::vector<fs::path> paths;
    std::vector<std::unique_ptr<testsupport::SmallFileSystem>> disks;
    for (const auto& in : inputs) {
      paths.push_back(rig.e.write(in.name, in.content));
      // Each run folder a disk of its own, with room for little more than the run's report.
      if (bound.mount) disks.push_back(testsupport::SmallFileSystem::mount(rig.e.runs() / paths.back().stem(), 16 * 1024));
    }
    // A scan of noise: its PNG is larger than the room.
    proc_util::Command noise(testsupport::ScriptedEngine::python());
    noise.arg("-c").arg("import os, sys\nfrom PIL import Image\n"
                        "Image.frombytes('RGB', (200, 200), os.urandom(120000)).save(sys.argv[1], 'TIFF')")
        .arg(paths.back().string());
    auto made = proc_util::spawn(noise);
    ASSERT_TRUE(made);
    ASSERT_TRUE(proc_util::collect(*made, {})->status.success());

    const std::string job = rig.start(paths);
    EXPECT_EQ(rig.wait_final(job)["message"], "批量任务结束：成功 0 / 4 份，失败 4 份。");
    std::vector<std::string> said;
    for (const auto& ev : rig.events(job))
      if (ev["stage"] == "failed") said.push_back(ev["event"].get<std::string>() + " " + ev["message"].get<std::string>());
    std::vector<std::string> want;
    for (const auto& p : paths)
      want.push_back("OUTPUT_UNWRITABLE 解析失败 (OUTPUT_UNWRITABLE): 无法写入运行文件夹 " +
                     (rig.e.runs() / p.stem()).string() + " (" + bound.reason + ")");
    EXPECT_EQ(said, want);
    EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM raw_files"), 0);
  }
}

}  // namespace
