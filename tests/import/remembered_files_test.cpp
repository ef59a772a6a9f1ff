// A document stands for every evidence file of the case that holds its
// content and goes only when none does. Each sequence runs as a user meets
// it, one program start per import, and ends equal to a fresh import of the
// same final files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "import/import_fixture.h"
#include "support/headless_driver.h"

namespace {

using util::Json;
namespace fs = std::filesystem;

Json call(const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

const std::string kLoanV1 = "借款合同\n出借人张三与借款人李四于2023年8月9日签订借款合同，约定借款十万元。\n";
const std::string kLoanV2 = "借款合同\n出借人张三与借款人李四于2024年3月5日签订借款合同，约定借款二十万元。\n";
const std::string kReceipt = "收条\n借款人李四于2023年10月1日收到出借人张三转账五万元。\n";
const std::string kRepaid = "还款协议\n借款人李四于2023年12月20日向出借人张三还款三万元。\n";

// The phrases searched for: each is in one text only.
const std::vector<std::string> kPhrases = {"2023年8月9日", "2024年3月5日", "2023年10月1日", "2023年12月20日"};

Json import_args(const std::string& command, const fs::path& file) {
  if (command == "start_import_pdf") return Json{{"req", {{"case_id", "c1"}, {"pdf_path", file.string()}}}};
  return Json{{"req", {{"case_id", "c1"}, {"items", {{{"pdf_path", file.string()}}}}}}};
}

// A case bound to its project folder, imported into one file at a time,
// each import in a program run of its own.
struct Case {
  importtest::EngineRoot e;
  testsupport::TempDir project;
  std::string command = "start_import_pdf";

  Case() {
    auto bound = testsupport::run_headless(
        e.root(), {call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", project.path().string()}})});
    EXPECT_EQ(bound.exit_code, 0) << bound.stderr_text;
  }
  fs::path path(const std::string& name) const { return project.path() / name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }
  // Imports the file; the message of its item's completion.
  std::string import(const std::string& name) const {
    auto run = testsupport::run_headless(e.root(), {call(command, import_args(command, path(name)))});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::string message;
    for (const auto& p : run.events("import-progress"))
      if (p["event"] == "item_completed") message = p["message"].get<std::string>();
    EXPECT_FALSE(message.empty()) << run.stdout_text;
    return message;
  }
  testsupport::DriverRun read() const {
    std::vector<Json> calls = {call("list_documents", {{"caseId", "c1"}}), call("get_case_timeline", {{"caseId", "c1"}}),
                               call("get_case_overview", {{"caseId", "c1"}})};
    for (const auto& phrase : kPhrases)
      calls.push_back(call("search_evidence", {{"caseId", "c1"}, {"query", phrase}, {"mode", "lexical"}}));
    auto run = testsupport::run_headless(e.root(), calls);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return run;
  }
};

// Identifiers, times and stored paths left out (they differ between two
// vaults whatever happened), lists sorted.
Json comparable(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : v.items()) {
      const bool named = key == "id" || key.ends_with("_id") || key.ends_with("_at") || key.ends_with("_path") || key.ends_with("_dir") ||
                         key.starts_with("first_seen_doc");
      if (!named) out[key] = comparable(value);
    }
    return out;
  }
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v) items.push_back(comparable(item).dump());
    std::ranges::sort(items);
    Json out = Json::array();
    for (const auto& item : items) out.push_back(Json::parse(item));
    return out;
  }
  return v;
}

// The titles of the documents whose text a search finds, by phrase.
std::map<std::string, std::set<std::string>> found(const testsupport::DriverRun& run) {
  std::map<std::string, std::set<std::string>> out;
  const auto searches = run.answers("search_evidence");
  for (std::size_t i = 0; i < searches.size() && i < kPhrases.size(); ++i) {
    EXPECT_TRUE(searches[i]["ok"].get<bool>()) << searches[i].dump();
    for (const auto& hit : searches[i]["answer"]["hits"]) out[kPhrases[i]].insert(hit["doc_title"].get<std::string>());
  }
  return out;
}

struct Sequence {
  const char* name;
  std::function<void(Case&)> steps;  // ends with the final files in the project folder
  std::vector<std::string> final_imports;  // the fresh import, in this order
  std::set<std::string> titles;
  std::map<std::string, std::set<std::string>> searches;
};

const Sequence kSequences[] = {
    {"CopyKeptBeforeEditingKeepsTheOldText",
     [](Case& c) {
       c.write("合同.txt", kLoanV1);
       c.import("合同.txt");
       fs::rename(c.path("合同.txt"), c.path("合同-旧版.txt"));
       EXPECT_NE(c.import("合同-旧版.txt").find("内容相同"), std::string::npos);
       c.write("合同.txt", kLoanV2);
       c.import("合同.txt");
     },
     {"合同.txt", "合同-旧版.txt"},
     {"合同", "合同-旧版"},
     {{"2023年8月9日", {"合同-旧版"}}, {"2024年3月5日", {"合同"}}}},
    {"FileChangedToEqualAnotherLeavesItsOldDocument",
     [](Case& c) {
       c.write("b.txt", kReceipt);
       c.write("c.txt", kRepaid);
       c.import("b.txt");
       c.import("c.txt");
       c.write("c.txt", kReceipt);
       EXPECT_NE(c.import("c.txt").find("内容相同"), std::string::npos);
       // Given again unchanged: still one more file of b's document.
       EXPECT_NE(c.import("c.txt").find("《b》"), std::string::npos);
     },
     {"b.txt", "c.txt"},
     {"b"},
     {{"2023年10月1日", {"b"}}}},
    {"LinkAndItsTargetAreOneFile",
     [](Case& c) {
       c.write("收据.txt", kLoanV1);
       fs::create_symlink("收据.txt", c.path("收据-链接.txt"));
       c.import("收据-链接.txt");
       c.import("收据.txt");
       c.write("收据.txt", kLoanV2);
       c.import("收据.txt");
     },
     {"收据.txt", "收据-链接.txt"},
     {"收据"},
     {{"2024年3月5日", {"收据"}}}},
};

TEST(RememberedFiles, SequencesEndAsAFreshImportOfTheFinalFiles) {
  for (const auto& sequence : kSequences) {
    for (const char* command : {"start_import_pdf", "start_batch_import"}) {
      SCOPED_TRACE(std::string(sequence.name) + " " + command);
      Case lived;
      lived.command = command;
      sequence.steps(lived);
      const auto after = lived.read();

      Case fresh;
      for (const auto& name : sequence.final_imports) fs::copy(lived.path(name), fresh.path(name),
                                                               fs::copy_options::copy_symlinks);
      for (const auto& name : sequence.final_imports) fresh.import(name);
      const auto reference = fresh.read();

      std::set<std::string> titles;
      const auto listed = after.answers("list_documents");
      for (const auto& d : listed.at(0)["answer"]) titles.insert(d["doc_title"].get<std::string>());
      EXPECT_EQ(titles, sequence.titles);
      EXPECT_EQ(found(after), sequence.searches) << "search finds text that no file holds";
      EXPECT_EQ(found(reference), sequence.searches);
      for (const char* cmd : {"list_documents", "get_case_timeline", "get_case_overview"}) {
        ASSERT_TRUE(after.answers(cmd).at(0)["ok"].get<bool>()) << after.stdout_text;
        EXPECT_EQ(comparable(after.answers(cmd).at(0)["answer"]), comparable(reference.answers(cmd).at(0)["answer"]))
            << cmd;
      }
    }
  }
}

// The copy kept before editing, in the states it may be in when the edited
// file is imported: whether the old document stays, its title then, and
// whether the new content keeps the old document's identifier otherwise.
TEST(RememberedFiles, OldDocumentStaysOnlyWhileAFileHoldsItsContent) {
  struct Row {
    const char* name;
    std::function<void(Case&, const std::string& doc_id)> change;
    bool stays;
    std::string title;  // of the old document when it stays
  } rows[] = {
      {"copy holds it", [](Case&, const std::string&) {}, true, "合同-旧版"},
      {"user's title kept",
       [](Case& c, const std::string& doc_id) {
         auto run = testsupport::run_headless(
             c.e.root(), {call("update_document", {{"docId", doc_id}, {"docTitle", "借款合同（原件）"}})});
         ASSERT_EQ(run.answers("update_document").at(0)["ok"], true) << run.stdout_text;
       },
       true, "借款合同（原件）"},
      {"copy's folder unreachable",
       [](Case& c, const std::string&) {
         fs::remove(c.path("合同-旧版.txt"));
         c.e.exec("UPDATE evidence_files SET origin_path = '/Volumes/离线盘/合同-旧版.txt' "
                  "WHERE origin_path = '合同-旧版.txt'");
       },
       true, "合同-旧版"},
      {"copy gone", [](Case& c, const std::string&) { fs::remove(c.path("合同-旧版.txt")); }, false, ""},
      {"copy holds other content", [](Case& c, const std::string&) { c.write("合同-旧版.txt", kRepaid); }, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Case c;
    c.write("合同.txt", kLoanV1);
    c.import("合同.txt");
    const std::string old_doc = c.e.text("SELECT id FROM documents");
    c.write("合同-旧版.txt", kLoanV1);
    c.import("合同-旧版.txt");
    row.change(c, old_doc);
    c.write("合同.txt", kLoanV2);
    c.import("合同.txt");

    const std::string new_doc = c.e.text(
        "SELECT d.id FROM documents d JOIN blocks b ON b.doc_id = d.id WHERE b.content_text LIKE '%2024年3月5日%'");
    const auto old_text = c.e.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%2023年8月9日%'");
    if (row.stays) {
      EXPECT_NE(new_doc, old_doc);
      EXPECT_EQ(old_text, 1);
      EXPECT_EQ(c.e.text("SELECT doc_title FROM documents WHERE id = '" + old_doc + "'"), row.title);
      EXPECT_EQ(c.e.count("SELECT COUNT(*) FROM documents"), 2);
    } else {
      EXPECT_EQ(new_doc, old_doc) << "the replacing document keeps the identifier";
      EXPECT_EQ(old_text, 0);
      EXPECT_EQ(c.e.count("SELECT COUNT(*) FROM documents"), 1);
      EXPECT_EQ(c.e.text("SELECT doc_title FROM documents"), "合同");
    }
  }
}

// A vault of the previous build's shape: its raw files become their
// documents' first remembered files, so a changed file still replaces its
// document, which keeps its identifier.
TEST(RememberedFiles, FilesImportedBeforeTheyWereRememberedAreReplacedInPlace) {
  Case c;
  c.write("合同.txt", kLoanV1);
  c.import("合同.txt");
  const std::string doc = c.e.text("SELECT id FROM documents");
  c.e.exec("DROP TABLE evidence_files");
  auto start = testsupport::run_headless(c.e.root(), {call("list_documents", {{"caseId", "c1"}})});
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
  EXPECT_EQ(c.e.text("SELECT origin_path || ' ' || doc_id FROM evidence_files"), "合同.txt " + doc);

  c.write("合同.txt", kLoanV2);
  c.import("合同.txt");
  EXPECT_EQ(c.e.text("SELECT group_concat(id) FROM documents"), doc);
  EXPECT_EQ(c.e.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%2023年8月9日%'"), 0);
}

// A copy dropped into the case's folder is never imported (the case holds
// its content), yet it keeps that content when the file it copies changes.
TEST(RememberedFiles, CopyDroppedIntoTheFolderHoldsTheContentItRepeats) {
  Case c;
  c.write("合同.txt", kLoanV1);
  c.import("合同.txt");
  const fs::path copy = c.e.write("合同-副本.txt", kLoanV1);
  auto dropped = testsupport::run_headless(
      c.e.root(), {call("stage_dropped_files_to_case", {{"caseId", "c1"}, {"paths", {copy.string()}}})});
  const auto staged = dropped.answers("stage_dropped_files_to_case").at(0);
  ASSERT_EQ(staged["ok"], true) << dropped.stdout_text;
  EXPECT_EQ(staged["answer"]["copied_files"], 1);
  EXPECT_EQ(staged["answer"]["scan"]["new_count"], 0) << staged.dump();

  c.write("合同.txt", kLoanV2);
  c.import("合同.txt");
  EXPECT_EQ(c.e.text("SELECT group_concat(doc_title, ' ') FROM (SELECT doc_title FROM documents ORDER BY doc_title)"),
            "合同 合同-副本");
  EXPECT_EQ(c.e.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%2023年8月9日%'"), 1);
}

// delete_document takes the document's remembered files with it: the same
// content given again is a new document, not a duplicate of one that is gone.
TEST(RememberedFiles, ContentOfADeletedDocumentIsImportedAgain) {
  Case c;
  c.write("收条.txt", kReceipt);
  c.import("收条.txt");
  const std::string doc = c.e.text("SELECT id FROM documents");
  auto deleted = testsupport::run_headless(c.e.root(), {call("delete_document", {{"docId", doc}})});
  ASSERT_EQ(deleted.answers("delete_document").at(0)["ok"], true) << deleted.stdout_text;
  EXPECT_EQ(c.e.count("SELECT COUNT(*) FROM evidence_files"), 0);

  c.write("收条-副本.txt", kReceipt);
  EXPECT_EQ(c.import("收条-副本.txt").find("内容相同"), std::string::npos);
  EXPECT_EQ(c.e.text("SELECT doc_title FROM documents"), "收条-副本");
  EXPECT_EQ(c.e.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%2023年10月1日%'"), 1);
}

}  // namespace
