// Sequences of re-imports as a user meets them, each ending where a fresh
// import of the same final files ends: the documents, what search finds,
// the timeline and the persons of the overview (persons the user touched
// aside).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "db/files.h"
#include "import/import_fixture.h"
#include "support/headless_driver.h"

namespace {

using util::Json;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

Json call(const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

// The calls before a case's first import: its project folder, and a local
// model profile (nothing listens there: text layers need no model) that an
// import of PDFs needs to start, in a case whose data stay local.
std::vector<Json> setup(const importtest::EngineRoot& e, const fs::path& project) {
  e.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1'");
  return {call("upsert_model_profile", {{"payload", {{"name", "本机"}, {"mode", "local"}, {"provider", "ollama"},
                                                     {"base_url", "http://127.0.0.1:9/v1"}, {"vlm_model", "vision-local"},
                                                     {"requires_api_key", false}, {"activate", true}}}}),
          call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", project.string()}})};
}

// How the user starts an import of some files: each alone, or one batch.
struct ImportCommand {
  const char* name;
  std::function<std::vector<Json>(const std::vector<fs::path>&)> calls;
};

const ImportCommand kCommands[] = {
    {"start_import_pdf",
     [](const std::vector<fs::path>& files) {
       std::vector<Json> out;
       for (const auto& f : files)
         out.push_back(call("start_import_pdf", {{"req", {{"case_id", "c1"}, {"pdf_path", f.string()}, {"replace", true}}}}));
       return out;
     }},
    {"start_batch_import",
     [](const std::vector<fs::path>& files) {
       Json items = Json::array();
       for (const auto& f : files) items.push_back({{"pdf_path", f.string()}});
       return std::vector<Json>{call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", items}}}})};
     }},
};

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs `before`, then the imports, and waits for their jobs; each single
// import has a program start of its own, so that one ends before the next
// begins.
void import(const fs::path& root, const ImportCommand& command, const std::vector<fs::path>& files,
            std::vector<Json> before = {}) {
  std::vector<Json> calls = command.calls(files);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::vector<Json> lines = i == 0 ? before : std::vector<Json>{};
    lines.push_back(calls[i]);
    auto run = testsupport::run_headless(root, lines);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    auto progress = run.events("import-progress");
    ASSERT_FALSE(progress.empty()) << run.stdout_text;
    EXPECT_EQ(progress.back()["stage"], "batch_completed") << run.stdout_text;
  }
}

// What the user sees of case c1, less identifiers and times: documents with
// their page counts, the timeline, the persons of the overview, and the
// number of hits of each probe.
Json view(const fs::path& root, const std::vector<std::string>& probes) {
  std::vector<Json> lines = {call("list_documents", {{"caseId", "c1"}}), call("get_case_timeline", {{"caseId", "c1"}}),
                             call("get_case_overview", {{"caseId", "c1"}})};
  for (const auto& p : probes) lines.push_back(call("search_evidence", {{"caseId", "c1"}, {"query", p}}));
  auto run = testsupport::run_headless(root, lines);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  Json v = {{"documents", Json::array()}, {"timeline", Json::array()}, {"persons", Json::object()},
            {"search", Json::object()}};
  const Json documents = run.answers("list_documents").at(0)["answer"],
             timeline = run.answers("get_case_timeline").at(0)["answer"],
             overview = run.answers("get_case_overview").at(0)["answer"];
  for (const auto& d : documents)
    v["documents"].push_back(d["doc_title"].get<std::string>() + " " + std::to_string(d["page_count"].get<int>()));
  for (const auto& e : timeline)
    v["timeline"].push_back(e["event_date_sort"].dump() + " " + e["event_title"].get<std::string>());
  for (const auto& p : overview["persons"])
    v["persons"][p["name"].get<std::string>()] = {p["person_role"], p["is_our_client"], p["role_locked"]};
  const auto hits = run.answers("search_evidence");
  for (std::size_t i = 0; i < probes.size() && i < hits.size(); ++i)
    v["search"][probes[i]] = hits[i]["ok"] == true ? hits[i]["answer"]["total_hits"] : hits[i]["answer"];
  return v;
}

// The view of a new data root that imported `files` once, in one batch.
Json fresh_view(const Files& files, const std::vector<std::string>& probes) {
  importtest::EngineRoot e;
  testsupport::TempDir project;
  std::vector<fs::path> paths;
  for (const auto& [name, content] : files) paths.push_back(project.write(name, content));
  import(e.root(), kCommands[1], paths, setup(e, project.path()));
  return view(e.root(), probes);
}

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps) {
  for (const auto& [from, to] : swaps) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// A copy that keeps times left a changed PDF of the same size with the time
// of the version the run folder's pages were read from: the new digest was
// stored with the old text.
TEST(ReimportRows, ChangedPdfOfTheSameSizeAndTimeKeptTheOldText) {
  const std::string first = testsupport::read_file(importtest::fixture("import/text_layer.pdf"));
  const std::string second = replaced(first, {{"2023-05-06", "2024-11-30"}, {"Alice Walker", "Carol Wright"}});
  ASSERT_EQ(second.size(), first.size());
  const std::vector<std::string> probes = {"2023-05-06", "2024-11-30", "Alice", "Carol"};
  const Json fresh = fresh_view({{"协议.pdf", second}}, probes);
  ASSERT_EQ(fresh["search"]["Carol"], 1) << fresh.dump();
  ASSERT_TRUE(fresh["persons"].contains("Carol Wright")) << fresh.dump();
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command.name);
    importtest::EngineRoot e;
    testsupport::TempDir project;
    const fs::path file = project.write("协议.pdf", first);
    import(e.root(), command, {file}, setup(e, project.path()));
    const auto time = fs::last_write_time(file);
    write_file(file, second);
    fs::last_write_time(file, time);

    import(e.root(), command, {file});
    EXPECT_EQ(view(e.root(), probes), fresh);
    EXPECT_EQ(e.text("SELECT file_hash FROM raw_files"), db::sha256_file_hex(file).value_or("?"));
  }
}

const std::string kComplaint = "民事起诉状\n原告：张三\n被告：李四\n2023年8月9日，原告与被告签订借款合同。\n";
const std::string kComplaintLater = "民事起诉状\n原告：张三\n被告：王五\n2024年1月1日，原告与被告签订借款合同。\n";
const std::string kNotes = "证据说明\n证人：钱七\n证人：孙八\n2023年9月1日，借款当面交付。\n";
const std::string kNotesLater = "证据说明\n2023年9月2日，借款当面交付。\n";
const std::string kReceipt = "收条\n证人：赵九\n2023年9月3日，今收到借款。\n";

// The persons a replaced or deleted document named stayed in the overview
// when no remaining document named them; the one the user made a client
// stays.
TEST(ReimportRows, PersonsNoRemainingDocumentNamesStayedInTheOverview) {
  const std::vector<std::string> probes = {"李四", "钱七", "赵九", "王五"};
  const Json fresh = fresh_view({{"起诉状.txt", kComplaintLater}, {"证据.txt", kNotesLater}}, probes);
  ASSERT_EQ(fresh["persons"].size(), 2u) << fresh.dump();
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command.name);
    importtest::EngineRoot e;
    testsupport::TempDir project;
    const fs::path complaint = project.write("起诉状.txt", kComplaint), notes = project.write("证据.txt", kNotes),
                   receipt = project.write("收条.txt", kReceipt);
    import(e.root(), command, {complaint, notes, receipt}, setup(e, project.path()));
    ASSERT_EQ(e.count("SELECT COUNT(*) FROM entities_persons"), 5);

    // A program start: the user makes 孙八 a client and deletes the receipt.
    auto touched = testsupport::run_headless(
        e.root(), {call("toggle_person_client", {{"caseId", "c1"},
                                                 {"personId", e.text("SELECT id FROM entities_persons WHERE name = '孙八'")},
                                                 {"isOurClient", true}}),
                   call("delete_document", {{"docId", e.text("SELECT id FROM documents WHERE doc_title = '收条'")}})});
    ASSERT_EQ(touched.exit_code, 0) << touched.stderr_text;

    write_file(complaint, kComplaintLater);
    write_file(notes, kNotesLater);
    import(e.root(), command, {complaint, notes});
    Json ours = view(e.root(), probes);
    EXPECT_EQ(ours["persons"]["孙八"], Json::parse(R"(["witness", true, false])")) << ours.dump();
    ours["persons"].erase("孙八");
    EXPECT_EQ(ours, fresh);
  }
}

// A case imported by the previous build and relocated since (the old folder
// stays) got the old place's absolute path as its origin, so a changed file
// in the new place was added beside the earlier document.
TEST(ReimportRows, RelocatedCaseOfThePreviousBuildGotASecondDocument) {
  const std::vector<std::string> probes = {"2023年8月9日", "2024年1月1日"};
  const Json fresh = fresh_view({{"起诉状.txt", kComplaintLater}}, probes);
  ASSERT_EQ(fresh["timeline"].size(), 1u) << fresh.dump();
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command.name);
    importtest::EngineRoot e;
    testsupport::TempDir old_place, new_place;
    const fs::path sub = old_place.path() / "诉讼";
    fs::create_directories(sub);
    const fs::path file = sub / "起诉状.txt";
    write_file(file, kComplaint);
    import(e.root(), command, {file}, setup(e, old_place.path()));

    // A start moves the stored path to the vault's copy; the case then moves.
    auto moved = testsupport::run_headless(
        e.root(), {call("relocate_case_source_dir", {{"caseId", "c1"}, {"newSourceDir", new_place.path().string()}})});
    ASSERT_EQ(moved.exit_code, 0) << moved.stderr_text;
    ASSERT_EQ(moved.answers("relocate_case_source_dir").at(0)["ok"], true) << moved.stdout_text;
    ASSERT_TRUE(e.text("SELECT file_rel_path FROM raw_files").starts_with("out/vault/sources/"));

    // The previous build kept no origin; the next start is the upgrade.
    e.exec("ALTER TABLE raw_files DROP COLUMN origin_path");
    auto upgraded = testsupport::run_headless(e.root(), {call("list_cases", Json::object())});
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.stderr_text;
    EXPECT_EQ(e.text("SELECT origin_path FROM raw_files"), "诉讼/起诉状.txt");

    const fs::path relocated = new_place.path() / "诉讼" / "起诉状.txt";
    write_file(relocated, kComplaintLater);
    import(e.root(), command, {relocated});
    EXPECT_EQ(view(e.root(), probes), fresh);
    EXPECT_EQ(testsupport::read_file(file), kComplaint) << "the old folder stays as it was";
  }
}

}  // namespace
