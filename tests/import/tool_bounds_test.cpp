// Hostile PDFs through the real import: every outside program the runners
// start has a time and a memory bound, a run past one fails naming the file
// and the bound, nothing it started is left running and the batch goes on;
// a damaged page tree is found in one reading of the text layer, without
// rendering every page meanwhile. The bounds are lowered through
// TS_TOOL_BOUNDS, as only tests do; the real ones leave a large ordinary PDF
// whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "import/batch_rig.h"
#include "support/fake_http.h"
#include "support/fixture_script.h"
#include "support/sanitizers.h"

namespace {

using namespace importtest;
using sidecar::ItemCompleted;
using sidecar::ItemFailure;

const std::string kHostile = "（文件可能已损坏或经过特殊构造）";

// The PDFs of tests/fixtures/import/make_hostile_pdfs.py, drawn once.
fs::path hostile(const std::string& name) {
  static testsupport::TempDir dir;
  static const bool drawn = testsupport::run_fixture_script("/usr/bin/python3", "import/make_hostile_pdfs.py", dir.path());
  EXPECT_TRUE(drawn) << "the hostile PDFs could not be drawn";
  return dir.path() / name;
}

fs::path copy_in(const EngineRoot& e, const fs::path& from, const std::string& as) {
  const auto target = e.root() / "inbox" / as;
  fs::create_directories(target.parent_path());
  fs::copy_file(from, target);
  return target;
}

// The vision runner over the hostile PDF `name`, imported as bundle.pdf at 72 dpi.
sidecar::ItemOutcome import_pdf(const EngineRoot& e, const std::string& name, Recorder& rec) {
  const auto src = copy_in(e, hostile(name), "bundle.pdf");
  return sidecar::run_single_item(e.request(src, e.vision_runner(), R"({"options":{"dpi":72}})"), rec.fn());
}

// The variable's value, empty when it is unset.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Poppler's tools put first on PATH, and the text tool named in
// TS_PDF_WORDS, behind a script that logs each run to runs.log and starts the
// real tool as its own child: a tool that leaves a process of its own behind
// if only the program started is killed.
class WrappedPoppler {
 public:
  WrappedPoppler()
      : path_("PATH", bin_.path().string() + ":" + std::getenv("PATH")),
        words_("TS_PDF_WORDS", wrap("ts-pdf-words", env_text("TS_PDF_WORDS"))) {
    for (const char* tool : {"pdfinfo", "pdftoppm"}) wrap(tool, "/usr/bin/" + std::string(tool));
  }
  int runs(const std::string& tool) const {
    std::ifstream f(bin_.path() / "runs.log");
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line == tool;
    return n;
  }

 private:
  std::string wrap(const std::string& tool, const std::string& real) {
    const auto script = bin_.write(tool, "#!/bin/sh\necho " + tool + " >> " + (bin_.path() / "runs.log").string() +
                                             "\n'" + real + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  testsupport::TempDir bin_;
  testsupport::ScopedEnv path_, words_;
};

// Command lines of running processes that name `needle`, after a moment
// for the killed ones to go.
std::vector<std::string> processes_naming(const std::string& needle) {
  std::vector<std::string> found;
  for (int tries = 0; tries < 50; ++tries) {
    found.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(entry.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(needle) != std::string::npos) found.push_back(pid + ": " + cmd);
    }
    if (found.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return found;
}

TEST(ToolBounds, PdfWhoseSharedContentStreamInflatesHugelyFailsAtItsBoundAndTheBatchGoesOn) {
  SKIP_ADDRESS_SPACE_LIMIT_UNDER_SANITIZERS();
  // Bounds at a twentieth of time and 256 MiB: ts-pdf-words over the 8 pages
  // may take (60 + 2 * 8) / 20 seconds.
  testsupport::ScopedEnv bounds("TS_TOOL_BOUNDS", "time=0.05,memory=256");
  WrappedPoppler poppler;
  BatchRig rig;
  rig.use_local_endpoint();
  const auto bomb = copy_in(rig.e, hostile("bomb.pdf"), "bomb.pdf");
  const auto poster = copy_in(rig.e, hostile("poster.pdf"), "poster.pdf");
  const auto note = rig.e.write("note.txt", "借条一份。");
  const std::string job = rig.start({bomb, poster, note});
  auto final = rig.wait_final(job);
  EXPECT_EQ(final["message"], "批量任务结束：成功 1 / 3 份，失败 2 份。");

  std::vector<std::string> failed;
  for (const auto& ev : rig.events(job))
    if (ev["stage"] == "failed") {
      EXPECT_EQ(ev["event"], "TOOL_LIMIT") << ev.dump();
      failed.push_back(ev["message"].get<std::string>());
    }
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "解析失败 (TOOL_LIMIT): 《bomb.pdf》处理超出时间上限（3.8 秒），ts-pdf-words 已停止" + kHostile,
                        // A 47-inch page at 300 dpi is a bitmap of 600 MB.
                        "解析失败 (TOOL_LIMIT): 《poster.pdf》处理超出内存上限（256 MiB），pdftoppm 已停止" + kHostile}));
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM raw_files"), 1);
  EXPECT_EQ(processes_naming((rig.e.root() / "inbox").string()), std::vector<std::string>{});
}

TEST(ToolBounds, BrokenPageEntryAmongThousandsFailsInOneReadingWithoutRenderingEveryPage) {
  WrappedPoppler poppler;
  EngineRoot e;
  Recorder rec;
  auto outcome = import_pdf(e, "broken_entry.pdf", rec);
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "PDF_PAGES_UNREADABLE");
  // Past the broken entry poppler closes up the pages, so the one it cannot
  // load is the last.
  EXPECT_EQ(failed->text, "PDF 文件第 3000 页无法读取（共 3000 页，文件可能已损坏）");
  EXPECT_EQ(rec.find("render_done"), nullptr);
  // The text tool lists the pages it can load: reading ranges again to find
  // the one missing took up to 3000 more runs.
  EXPECT_EQ(poppler.runs("ts-pdf-words"), 1);
  // Rendering stopped once the rest came up short.
  int rendered = 0;
  for (const auto& entry : fs::directory_iterator(e.runs() / "bundle" / "pages"))
    rendered += entry.path().extension() == ".png";
  EXPECT_LT(rendered, 1000);
  EXPECT_EQ(processes_naming((e.root() / "inbox").string()), std::vector<std::string>{});
}

TEST(ToolBounds, RealBoundsLeaveALargeOrdinaryPdfWhole) {
  SKIP_ADDRESS_SPACE_LIMIT_UNDER_SANITIZERS();
  testsupport::ScopedEnv bounds("TS_TOOL_BOUNDS", std::nullopt);
  EngineRoot e;
  Recorder rec;
  auto outcome = import_pdf(e, "many_pages.pdf", rec);
  auto done = as<ItemCompleted>(outcome);
  ASSERT_NE(done, nullptr) << rec.dump();
  EXPECT_EQ(done->pages, 500u);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages WHERE image_rel_path IS NOT NULL"), 500);
  EXPECT_EQ(e.text("SELECT content_text FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.seq_page_num = 500"),
            "Page 500 of the exhibit bundle, signed on 2021-03-25.");
}

TEST(ToolBounds, WordToolThatNeverEndsIsStoppedAtItsBoundWithWhatItStarted) {
  // Bounds at a fiftieth of time: ts-pdf-words over one page may take
  // (60 + 2) / 50 seconds; this one waits for a copy of itself that sleeps.
  testsupport::ScopedEnv bounds("TS_TOOL_BOUNDS", "time=0.02");
  testsupport::TempDir bin;
  const auto hanging =
      bin.write("ts-pdf-words", "#!/bin/sh\nif [ \"$1\" = child ]; then sleep 60; exit; fi\n\"$0\" child &\nwait\n");
  fs::permissions(hanging, fs::perms::owner_all);
  testsupport::ScopedEnv tool("TS_PDF_WORDS", hanging.string());
  EngineRoot e;
  Recorder rec;
  auto outcome = import_pdf(e, "columns.pdf", rec);
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "TOOL_LIMIT");
  EXPECT_EQ(failed->text, "《bundle.pdf》处理超出时间上限（1.24 秒），ts-pdf-words 已停止" + kHostile);
  EXPECT_EQ(processes_naming(hanging.string()), std::vector<std::string>{});
}

TEST(ToolBounds, EveryOutsideProgramOfTheRunnersIsBounded) {
  // No time at all: each program is stopped at its start.
  testsupport::ScopedEnv bounds("TS_TOOL_BOUNDS", "time=0");
  EngineRoot e;
  testsupport::FakeHttpServer vision;
  // The vision service refuses the image, so the OCR tool has to read it.
  vision.reply("POST", "/v1/chat/completions", 400,
               R"({"error":{"code":"data_inspection_failed","message":"Input data may contain inappropriate content (image)."}})");
  const std::string ocr_config = util::dump_compact(util::Json{
      {"vlm", {{"base_url", vision.url() + "/v1"}, {"model", "vision-1"}}}, {"options", {{"local_ocr", "auto"}}}});
  struct Case {
    std::string name;
    fs::path source, runner;
    std::string config, code, tail;
  } cases[] = {
      {"PDF", copy_in(e, fixture("import/four_pages.pdf"), "record.pdf"), e.vision_runner(), "{}", "TOOL_LIMIT",
       "《record.pdf》处理超出时间上限（0 秒），pdfinfo 已停止" + kHostile},
      // Not UTF-8: the decoder tool reads it.
      {"GB18030 text", e.write("note.txt", "\xbd\xe8\xcc\xf5"), e.office_runner(), "{}", "TOOL_LIMIT",
       "《note.txt》处理超出时间上限（0 秒），ts-sheets 已停止" + kHostile},
      {"refused scan", copy_in(e, fixture("import/scan.png"), "scan.png"), e.vision_runner(), ocr_config,
       "CONTENT_MODERATION", "本机 OCR 也未能识别该页: 《scan.png》处理超出时间上限（0 秒），ts-vision-ocr 已停止" + kHostile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto outcome = sidecar::run_single_item(e.request(c.source, c.runner, c.config), rec.fn());
    auto failed = as<ItemFailure>(outcome);
    ASSERT_NE(failed, nullptr) << rec.dump();
    EXPECT_EQ(failed->code, c.code);
    EXPECT_TRUE(failed->text.ends_with(c.tail)) << failed->text;
  }
}

}  // namespace
