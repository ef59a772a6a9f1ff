// The import of one file through the real engine: runner, ingest and rules
// extraction write pages, blocks (and so the full-text index) and entities.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "db/files.h"
#include "import/import_fixture.h"
#include "support/fake_http.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace importtest;
using sidecar::ItemCancelled;
using sidecar::ItemCompleted;
using sidecar::ItemFailure;

// Counts the blocks of case c1 that contain the words as one phrase, and returns the number as
// text, "0" for none. The inner double quotes keep the hyphens of a date such as 2022-09-15 from
// being read as query syntax. The words are spliced into the SQL, so they must contain no quotes.
// The join is there because the case filter needs the blocks table.
std::string fts_hits(const EngineRoot& e, const std::string& words) {
  return std::to_string(e.count("SELECT COUNT(*) FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
                                "WHERE blocks_fts MATCH '\"" + words + "\"' AND b.case_id = 'c1'"));
}

// Follows one text file through all the steps and checks what each left in the database. The two
// paragraphs become two blocks, and 3,000 yuan is stored in cents as 300000.
TEST(SingleItem, TextFileLandsInTheVaultWithItsEntities) {
  EngineRoot e;
  const auto src = e.write("借款说明.txt", "原告：李四\n\n2021年4月1日，李四向被告借款人民币3,000元。\n");
  Recorder rec;
  auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), rec.fn());
  auto done = as<ItemCompleted>(outcome);
  ASSERT_NE(done, nullptr) << rec.dump();
  EXPECT_EQ(done->pages, 1u);
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"starting", "transcribing", "ingesting", "extracting", "completed"}));
  EXPECT_EQ(rec.said.front().message, "准备解析《借款说明.txt》…");
  EXPECT_EQ(rec.said.back().message, "《借款说明.txt》已完成解析、入库与时间线抽取！");
  EXPECT_EQ(rec.said.back().page, 1u);

  // Hash and size are compared with the file on disk, while the stored path is relative, so it
  // holds no trace of the temporary root.
  EXPECT_EQ(e.text("SELECT file_hash FROM raw_files WHERE case_id = 'c1'"), *db::sha256_file_hex(src));
  EXPECT_EQ(e.count("SELECT file_size FROM raw_files"), static_cast<std::int64_t>(fs::file_size(src)));
  EXPECT_EQ(e.text("SELECT file_rel_path FROM raw_files"), "inbox/借款说明.txt");
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pages WHERE case_id = 'c1'"), 1);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks WHERE case_id = 'c1'"), 2);
  EXPECT_EQ(fts_hits(e, "向被告借款"), "1");
  EXPECT_EQ(e.text("SELECT event_date_sort FROM entities_events WHERE case_id = 'c1'"), "2021-04-01");
  EXPECT_EQ(e.count("SELECT amount_cents FROM entities_finance WHERE case_id = 'c1'"), 300000);
  EXPECT_EQ(e.text("SELECT person_role FROM entities_persons WHERE name = '李四'"), "plaintiff");
  EXPECT_TRUE(fs::exists(e.runs() / "借款说明" / "blocks.jsonl"));

  // Importing it again replaces the earlier rows instead of doubling them.
  auto again = sidecar::run_single_item(e.request(src, e.office_runner()), Recorder().fn());
  // The second run uses the same source and root. The row counts must stay as they were, and the
  // single full-text hit shows that the index was replaced along with the blocks.
  ASSERT_NE(as<ItemCompleted>(again), nullptr);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 1);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks"), 2);
  EXPECT_EQ(fts_hits(e, "向被告借款"), "1");
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM entities_events"), 1);
}

// Blocks are numbered from 0, so the table, third after heading and paragraph, has index 2. The
// amount of 5000000 cents is 50,000 yuan.
TEST(SingleItem, WordFileGivesHeadingParagraphAndTable) {
  EngineRoot e;
  const auto src = e.root() / "inbox" / "loan.docx";
  fs::create_directories(src.parent_path());
  fs::copy_file(fixture("import/loan.docx"), src);
  auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), Recorder().fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks"), 3);
  EXPECT_EQ(e.text("SELECT block_type FROM blocks WHERE block_index = 2"), "table");
  EXPECT_EQ(fts_hits(e, "借款合同"), "1");
  EXPECT_EQ(fts_hits(e, "2022-09-15"), "1");
  EXPECT_EQ(e.count("SELECT amount_cents FROM entities_finance"), 5000000);
}

TEST(SingleItem, PdfTextLayerIsReadWithoutAModel) {
  EngineRoot e;
  const auto src = e.root() / "inbox" / "agreement.pdf";
  fs::create_directories(src.parent_path());
  fs::copy_file(fixture("import/text_layer.pdf"), src);
  Recorder rec;
  // No vision endpoint configured: a page with text needs none.
  auto outcome = sidecar::run_single_item(e.request(src, e.vision_runner(), R"({"options":{"dpi":72}})"), rec.fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
  EXPECT_EQ(rec.find("render_done")->message, "PDF 渲染完成，共 1 页");
  EXPECT_EQ(rec.find("page_started")->message, "正在解析第 1 / 1 页…");
  EXPECT_EQ(fts_hits(e, "Loan agreement"), "1");
  // Although the text comes from the PDF itself, the page is still rendered: its image must exist
  // below the root and have a width.
  const std::string image = e.text("SELECT image_rel_path FROM pages");
  EXPECT_TRUE(fs::exists(e.root() / image)) << image;
  EXPECT_GT(e.count("SELECT width FROM pages"), 0);
  EXPECT_EQ(e.text("SELECT name FROM entities_persons"), "Alice Walker");
}

// Imports two different PDFs under one path. Afterwards the phrase of the first has no hits left,
// the second has four, and the case still holds one document, so neither cached pages nor old rows
// survive the change of content.
TEST(SingleItem, ResumedImportOfAChangedPdfKeptTheEarlierVersionsPages) {
  EngineRoot e;
  const auto src = e.root() / "inbox" / "record.pdf";
  fs::create_directories(src.parent_path());
  fs::copy_file(fixture("import/text_layer.pdf"), src);
  // Both runs share one configuration, so the content of the file is the only thing that differs
  // between them.
  const std::string config = R"({"options":{"dpi":72}})";
  Recorder first;
  ASSERT_NE(as<ItemCompleted>(sidecar::run_single_item(e.request(src, e.vision_runner(), config), first.fn())), nullptr)
      << first.dump();
  ASSERT_EQ(fts_hits(e, "Loan agreement"), "1");

  // The same path, another file: the run folder is the same, its page cache is not.
  fs::copy_file(fixture("import/four_pages.pdf"), src, fs::copy_options::overwrite_existing);
  Recorder again;
  auto outcome = sidecar::run_single_item(e.request(src, e.vision_runner(), config), again.fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << again.dump();
  EXPECT_EQ(fts_hits(e, "Loan agreement"), "0");
  EXPECT_EQ(fts_hits(e, "hearing record"), "4");
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM documents"), 1);
}

// Runs an image through a local server that plays the model. The Markdown answer becomes two
// blocks, the "#" line a heading at index 0, and 8,000 yuan is stored as 800000 cents.
TEST(SingleItem, ImageIsReadByTheVisionEndpoint) {
  EngineRoot e;
  testsupport::FakeHttpServer vision;
  vision.reply("POST", "/v1/chat/completions", 200,
               R"({"choices":[{"message":{"role":"assistant","content":"# 收据\n\n今收到货款人民币8,000元整。"}}],)"
               R"("usage":{"total_tokens":42}})");
  const auto src = e.root() / "inbox" / "receipt.png";
  fs::create_directories(src.parent_path());
  fs::copy_file(fixture("import/scan.png"), src);
  // The base address ends in /v1 and the engine appends /chat/completions, which together must
  // match the route registered above.
  const std::string config = util::dump_compact(util::Json{
      {"vlm", {{"api_key", "sk-test"}, {"base_url", vision.url() + "/v1"}, {"model", "vision-1"}, {"provider", "x"}}},
      {"options", {{"dpi", 150}, {"max_tokens", 1024}}}});
  Recorder rec;
  auto outcome = sidecar::run_single_item(e.request(src, e.vision_runner(), config), rec.fn());
  auto done = as<ItemCompleted>(outcome);
  ASSERT_NE(done, nullptr) << rec.dump();
  // There is a single request, so its 42 tokens must show up unchanged in the outcome, in the page
  // event and in the closing event.
  EXPECT_EQ(done->total_tokens, 42u);
  EXPECT_EQ(rec.find("page_done")->total_tokens, 42u);
  EXPECT_EQ(rec.said.back().total_tokens, 42u);

  auto requests = vision.requests();
  // Stops the test if the count is off, since the lines below index the first request. Exactly one
  // also means that a successful answer is not asked for twice.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  auto body = util::Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "vision-1");
  EXPECT_TRUE(body["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));

  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks"), 2);
  EXPECT_EQ(fts_hits(e, "今收到货款"), "1");
  EXPECT_EQ(e.text("SELECT block_type FROM blocks WHERE block_index = 0"), "heading");
  EXPECT_EQ(e.count("SELECT amount_cents FROM entities_finance"), 800000);
}

// An HTTP 401 must end as the authorisation category, with both the short message and the longer
// detail. The run folder stays behind with its report but without blocks, and no row reaches the
// database.
TEST(SingleItem, RefusedKeyFailsWithTheAuthorisationCategoryAndIngestsNothing) {
  EngineRoot e;
  testsupport::FakeHttpServer vision;
  vision.reply("POST", "/v1/chat/completions", 401, R"({"error":{"message":"invalid api key"}})");
  const auto src = e.root() / "inbox" / "scan.png";
  fs::create_directories(src.parent_path());
  fs::copy_file(fixture("import/scan.png"), src);
  const std::string config =
      util::dump_compact(util::Json{{"vlm", {{"api_key", "sk-bad"}, {"base_url", vision.url() + "/v1"}, {"model", "m"}}}});
  Recorder rec;
  auto outcome = sidecar::run_single_item(e.request(src, e.vision_runner(), config), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "AUTH_OR_MODEL_ERROR");
  // An assertion rather than an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(failed->detail);
  EXPECT_TRUE(failed->detail->starts_with("当前 API Key 无效"));
  EXPECT_EQ(rec.said.back().event, "AUTH_OR_MODEL_ERROR");
  EXPECT_EQ(rec.said.back().message, "API Key 无效或所选模型不支持视觉输入（未转本地 OCR；请在设置检查模型/Key）");
  EXPECT_EQ(failed->text.find("sk-bad"), std::string::npos) << "the key never reaches a message";
  // The file row is written by ingest, so an empty table shows that the failed reading stopped the
  // item before that step.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 0);
  // The interrupted folder names its input, so only this file resumes in it.
  EXPECT_FALSE(fs::exists(e.runs() / "scan" / "blocks.jsonl"));
  auto report = util::Json::parse(testsupport::read_file(e.runs() / "scan" / "qa_report.json"));
  EXPECT_EQ(report["run_config"]["input"], src.string());
}

TEST(SingleItem, TwoFilesOfOneStemGetTheirOwnRunFolders) {
  EngineRoot e;
  const auto first = e.write("a/report.txt", "第一份报告的内容。");
  const auto second = e.write("b/report.txt", "第二份报告的内容。");
  // The first file is imported again at the end to show that it finds its way back to its own
  // folder after another file of the same stem has come between.
  for (const auto& src : {first, second, first}) {
    auto outcome = sidecar::run_single_item(e.request(src, e.office_runner()), Recorder().fn());
    ASSERT_NE(as<ItemCompleted>(outcome), nullptr);
  }
  // The file that comes second gets the stem plus the first eight hex digits of its content hash;
  // the first keeps the plain stem.
  const std::string hashed = "report_" + db::sha256_file_hex(second)->substr(0, 8);
  EXPECT_TRUE(fs::exists(e.runs() / "report" / "blocks.jsonl"));
  EXPECT_TRUE(fs::exists(e.runs() / hashed / "blocks.jsonl"));
  // Three imports leave two folders, so the repeated one made none of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(e.runs()), fs::directory_iterator()), 2);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM raw_files"), 2);
  EXPECT_EQ(fts_hits(e, "第一份报告"), "1");
  EXPECT_EQ(fts_hits(e, "第二份报告"), "1");
}

}  // namespace

namespace {

// Runs the same file twice in one root, first without a speech endpoint and then with one, so it
// also shows that a failed attempt does not block a later import. The bytes need not be real
// audio, because they are passed to the endpoint as they are.
TEST(SingleItem, MediaGoesToTheSpeechEndpointAndFailsClearlyWithoutOne) {
  EngineRoot e;
  const auto src = e.write("hearing.mp3", std::string("ID3fake audio bytes"));
  Recorder rec;
  auto outcome = sidecar::run_single_item(e.request(src, e.media_runner()), rec.fn());
  auto failed = as<ItemFailure>(outcome);
  ASSERT_NE(failed, nullptr) << rec.dump();
  EXPECT_EQ(failed->code, "SPEECH_NOT_CONFIGURED");
  EXPECT_NE(failed->text.find("no speech endpoint is configured"), std::string::npos) << failed->text;

  testsupport::FakeHttpServer asr;
  asr.reply("POST", "/v1/audio/transcriptions", 200,
            R"({"text":"开庭。","segments":[{"start":0.0,"end":2.5,"text":"现在开庭。"},)"
            R"({"start":2.5,"end":6.0,"text":"原告陈述诉讼请求。"}]})");
  const std::string config = util::dump_compact(
      util::Json{{"asr", {{"api_key", "sk-asr"}, {"base_url", asr.url() + "/v1"}, {"model", "whisper-1"}, {"provider", "x"}}}});
  outcome = sidecar::run_single_item(e.request(src, e.media_runner(), config), Recorder().fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr);
  auto requests = asr.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-asr");
  EXPECT_EQ(requests[0].form["file"], "ID3fake audio bytes");
  EXPECT_EQ(requests[0].form["model"], "whisper-1");
  // Each segment of the answer becomes a block of its own. Times arrive in seconds and are stored
  // in milliseconds, so the end of the second segment, 6.0, is 6000 at index 1.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks WHERE block_type = 'segment'"), 2);
  EXPECT_EQ(e.count("SELECT timestamp_end_ms FROM blocks WHERE block_index = 1"), 6000);
  EXPECT_EQ(fts_hits(e, "陈述诉讼请求"), "1");
}

}  // namespace

namespace {

TEST(SingleItem, ProvenanceReachesTheDocumentEvenWhenATextStartsWithADash) {
  // The engine's command line once refused a flag value that looks like a flag.
  EngineRoot e;
  const auto src = e.write("补充证据.txt", "补充证据的内容。");
  auto req = e.request(src, e.office_runner());
  // The values are, in order, the submitting party, the reason, the role of the material and the
  // folder key. Two of them begin with dashes and must arrive intact, while the spaces around the
  // second are trimmed.
  req.provenance = {"-原告", " 庭后补充 ", "--物证", "k1"};
  Recorder rec;
  auto outcome = sidecar::run_single_item(req, rec.fn());
  ASSERT_NE(as<ItemCompleted>(outcome), nullptr) << rec.dump();
  // Joining the columns checks all four at once: in SQL a single NULL would make the whole text
  // NULL.
  EXPECT_EQ(e.text("SELECT submitting_party || '|' || party_reason || '|' || material_role || '|' || pinned_folder_key "
                   "FROM documents"),
            "-原告|庭后补充|--物证|k1");
}

}  // namespace

namespace {

// The modules each engine process of an item loaded, by the step it ran,
// read from `-X importtime` lines a wrapper around the interpreter logs.
std::map<std::string, std::set<std::string>> modules_by_step(const fs::path& log) {
  // The log is read in order, and each import line is booked under the step named last. This works
  // because the processes of an item run one after another and append to the same file.
  std::map<std::string, std::set<std::string>> out;
  std::ifstream in(log);
  std::string step;
  for (std::string line; std::getline(in, line);) {
    // The wrapper writes such a line with the arguments before it starts the interpreter. If
    // several names occur in it the last in this list wins; if none does, the previous step stays
    // current.
    if (line.starts_with("== ")) {
      for (const char* name : {"office_runner.py", "ingest", "extract"})
        if (line.find(name) != std::string::npos) step = name;
    } else if (line.starts_with("import time:") && line.find("self [us]") == std::string::npos) {
      // The module name follows the last bar and is indented by nesting depth, hence the trim:
      // "import time: 120 | 300 |   json.decoder" gives "json.decoder". The column heading that
      // Python prints first is skipped by the condition above.
      out[step].insert(util::trim(line.substr(line.rfind('|') + 1)));
    }
  }
  return out;
}

TEST(SingleItem, EngineStartsOfAnItemLoadNoModuleTheirStepDoesNotNeed) {
  // An import starts three engine processes a file, so what each start
  // loads is the import's own speed: the key masking every process loads
  // once pulled in re, json, base64 and urllib (with ipaddress) although
  // only a configuration holding a key needs them.
  EngineRoot e;
  // The text holds a date and an amount so that the extraction has something to find; a step with
  // nothing to do might load fewer modules and prove little.
  const auto src = e.write("便条.txt", "2021年3月1日，原告向被告支付人民币800元。\n");
  const fs::path log = e.root() / "starts.log";
  const fs::path python = e.root() / "bin" / "python3";
  fs::create_directories(python.parent_path());
  // The wrapper logs its arguments, then replaces itself with the real interpreter by exec, so the
  // exit status the application sees is the interpreter's own. Python writes the import times to
  // standard error, which is appended to the same log below the step's line.
  std::ofstream(python) << "#!/bin/sh\necho \"== $*\" >> '" << log.string() << "'\nexec "
                        << testsupport::ScriptedEngine::python() << " -X importtime \"$@\" 2>> '" << log.string()
                        << "'\n";
  // Without the execute permission the script could not be started as the interpreter.
  fs::permissions(python, fs::perms::owner_all);
  auto req = e.request(src, e.office_runner());
  req.python = python;
  Recorder rec;
  ASSERT_NE(as<ItemCompleted>(sidecar::run_single_item(req, rec.fn())), nullptr) << rec.dump();
  ASSERT_EQ(e.count("SELECT COUNT(*) FROM entities_events"), 1);

  const auto loaded = modules_by_step(log);
  // The loads lists guard the never lists: if the log were empty or misread, every check for an
  // absent module would pass, but the check for a present one would fail.
  struct Case {
    std::string step;
    std::vector<std::string> loads, never;
  };
  const Case cases[] = {
      // The readers are a module, whose byte code is cached; the script is compiled on every start.
      {"office_runner.py", {"office_readers"}, {"re", "json", "base64", "urllib.parse", "_sqlite3"}},
      {"ingest", {"_sqlite3"}, {"re", "json", "base64", "urllib.parse"}},
      {"extract", {"_sqlite3", "re"}, {"json", "base64", "urllib.parse", "ipaddress"}},
  };
  for (const auto& c : cases) {
    // Stops here when a step is missing from the log, since at() on the next line would throw.
    ASSERT_TRUE(loaded.contains(c.step)) << c.step;
    const auto& modules = loaded.at(c.step);
    for (const auto& m : c.loads) EXPECT_TRUE(modules.contains(m)) << c.step << " lacks " << m;
    for (const auto& m : c.never) EXPECT_FALSE(modules.contains(m)) << c.step << " loads " << m;
  }
}

}  // namespace
