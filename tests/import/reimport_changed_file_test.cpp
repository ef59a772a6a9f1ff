// Importing a changed evidence file again replaces its earlier import, also
// when a program start in between moved the stored path to the vault's copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "import/import_fixture.h"
#include "support/headless_driver.h"

namespace {

using util::Json;
namespace fs = std::filesystem;

// Calls passed to one run_headless share a single program run, so the split into separate runs
// below decides where a program start falls.
Json call(const std::string& cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

// Both versions share title line and parties and differ in date and amount, so only those tell
// which text is stored. 2023年8月9日 reappears below as the sort date 2023-08-09.
const std::string kFirst = "民事起诉状\n原告张三与被告李四于2023年8月9日签订借款合同，约定借款十万元。\n";
const std::string kSecond = "民事起诉状\n原告张三与被告李四于2024年1月1日签订借款合同，约定借款二十万元。\n";

// The commands nest the path differently, directly under req or in an items list, so each builds
// its own arguments.
struct ImportCommand {
  const char* name;
  std::function<Json(const fs::path&)> args;
};

// Only the single import asks for replace; the batch passes no such flag and is held to the same
// outcome.
const ImportCommand kCommands[] = {
    {"start_import_pdf",
     [](const fs::path& p) { return Json{{"req", {{"case_id", "c1"}, {"pdf_path", p.string()}, {"replace", true}}}}; }},
    {"start_batch_import",
     [](const fs::path& p) { return Json{{"req", {{"case_id", "c1"}, {"items", {{{"pdf_path", p.string()}}}}}}}; }},
};

// ASSERT_* needs a void function and leaves only this helper, so the test goes on after a failed
// import. The check for empty progress must precede back().
void expect_completed(const testsupport::DriverRun& run) {
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto progress = run.events("import-progress");
  ASSERT_FALSE(progress.empty()) << run.stdout_text;
  EXPECT_EQ(progress.back()["stage"], "batch_completed") << run.stdout_text;
}

// Each command gets its own data root and project folder. A failed ASSERT in this body ends the
// whole test, so the second command is then not tried.
TEST(ReimportChangedFile, KeptTheOldDocumentAfterAProgramStart) {
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command.name);
    importtest::EngineRoot e;
    testsupport::TempDir project;
    const fs::path file = project.write("起诉状.txt", kFirst);

    // The folder is bound before the import in the same run; the origin_path check at the end
    // expects a name relative to it.
    expect_completed(testsupport::run_headless(
        e.root(), {call("set_case_source_dir", {{"caseId", "c1"}, {"sourceDir", project.path().string()}}),
                   call(command.name, command.args(file))}));

    // Rows that hang on the first version: a check and an anomaly naming it
    // here, its embeddings and a verbatim edit below.
    const std::string old_doc = e.text("SELECT id FROM documents"), old_page = e.text("SELECT id FROM pages");
    // The anomaly names the document only inside its JSON, not in a column of its own.
    e.exec("INSERT INTO pending_verifications (id, case_id, doc_id, page_id, item_category) VALUES ('pv1', 'c1', '" +
           old_doc + "', '" + old_page + "', 'low_confidence');"
           "INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, evidence_refs_json) VALUES "
           "('anm1', 'c1', 'date_conflict', 't', 'd', '[{\"doc_id\":\"" + old_doc + "\",\"page_no\":1}]')");

    // A start moves the stored path to the vault's copy of the file.
    auto restart = testsupport::run_headless(
        e.root(), {call("list_documents", {{"caseId", "c1"}}),
                   call("rebuild_case_embeddings", {{"req", {{"case_id", "c1"}}}}),
                   call("update_page_verbatim_block", {{"caseId", "c1"}, {"pageId", old_page}, {"mode", "append"},
                                                       {"text", "补充：2023年9月1日还款五万元。"}})});
    ASSERT_EQ(restart.exit_code, 0) << restart.stderr_text;
    // These two checks make sure the vectors and the edit exist; otherwise the zero counts after
    // the re-import would pass without proving anything.
    ASSERT_GT(e.count("SELECT COUNT(*) FROM block_vectors"), 0) << restart.stdout_text;
    ASSERT_EQ(e.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%还款五万元%'"), 1) << restart.stdout_text;
    const auto before = restart.answers("list_documents").at(0)["answer"];
    ASSERT_EQ(before.size(), 1u) << before.dump();
    // Kept from before the re-import, because the last two checks need the earlier copy's path.
    const std::string old_copy = before[0]["file_rel_path"].get<std::string>();
    ASSERT_TRUE(old_copy.starts_with("out/vault/sources/c1/")) << old_copy;
    ASSERT_TRUE(fs::exists(e.root() / old_copy));

    // Rows that name the document itself: a person first seen in it, another
    // document's links.
    e.exec("INSERT INTO documents (id, case_id, doc_title, parent_doc_id, semantic_rel_target_id) VALUES "
           "('doc_attachment', 'c1', '附件', '" + old_doc + "', '" + old_doc + "');"
           "INSERT INTO entities_persons (id, case_id, name, role_locked, first_seen_doc_id) VALUES "
           "('per_witness', 'c1', '王五', 1, '" + old_doc + "')");

    // The temporary stream closes at the end of this statement, so the new text is on disk before
    // the import runs.
    std::ofstream(file, std::ios::trunc) << kSecond;
    expect_completed(testsupport::run_headless(e.root(), {call(command.name, command.args(file))}));
    // The import answers with its job; its outcome is read once it ended.
    auto again = testsupport::run_headless(
        e.root(), {call("list_documents", {{"caseId", "c1"}}), call("get_case_timeline", {{"caseId", "c1"}})});
    ASSERT_EQ(again.exit_code, 0) << again.stderr_text;

    const auto documents = again.answers("list_documents").at(0)["answer"];
    // Two are the replaced document and doc_attachment; a changed file added beside its earlier
    // version would make three.
    ASSERT_EQ(documents.size(), 2u) << documents.dump();
    const auto replaced =
        std::find_if(documents.begin(), documents.end(), [](const Json& d) { return d["doc_title"] == "起诉状"; });
    ASSERT_NE(replaced, documents.end()) << documents.dump();
    const std::string doc_id = (*replaced)["doc_id"].get<std::string>();
    EXPECT_EQ(doc_id, old_doc) << "the replacing document keeps the identifier";
    // Joining the blocks without a separator finds the date even if it is split between two of
    // them.
    const std::string text =
        e.text("SELECT group_concat(content_text, '') FROM blocks WHERE doc_id = '" + doc_id + "'");
    EXPECT_NE(text.find("2024年1月1日"), std::string::npos) << text;
    // doc_attachment was inserted without blocks, so a block under another document would be a
    // leftover.
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks WHERE doc_id <> '" + doc_id + "'"), 0);

    const auto timeline = again.answers("get_case_timeline").at(0)["answer"];
    // An empty timeline would let the loop below pass without checking an event.
    ASSERT_FALSE(timeline.empty()) << again.stdout_text;
    for (const auto& event : timeline) {
      EXPECT_EQ(event["doc_id"], doc_id) << event.dump();
      EXPECT_NE(event["event_date_sort"], "2023-08-09") << event.dump();
    }
    // The first version's rows are gone; what names the document stays.
    for (const std::string& rows :
         {"pages WHERE id = '" + old_page + "'", std::string("pending_verifications"),
          std::string("entities_events WHERE event_date_sort = '2023-08-09'"),
          std::string("rules_doc_records r JOIN doc_text_versions v USING (case_id, doc_id) "
                      "WHERE r.text_version <> v.version")})
      EXPECT_EQ(e.count("SELECT COUNT(*) FROM " + rows), 0) << rows;
    // Both links are compared in one string; if either were NULL, the SQL concatenation would be
    // NULL and not match.
    EXPECT_EQ(e.text("SELECT parent_doc_id || ' ' || semantic_rel_target_id FROM documents WHERE id = "
                     "'doc_attachment'"),
              doc_id + " " + doc_id);
    // 王五 occurs in neither text, so this row can only be the one inserted above.
    EXPECT_EQ(e.text("SELECT first_seen_doc_id FROM entities_persons WHERE id = 'per_witness'"), doc_id);
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM case_anomalies"), 0);
    // The new version may have vectors of its own, so only those whose block is gone count.
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM block_vectors WHERE block_id NOT IN (SELECT id FROM blocks)"), 0);
    // The appended edit belonged to the replaced page and is not carried over to the new text.
    EXPECT_EQ(e.count("SELECT COUNT(*) FROM blocks WHERE content_text LIKE '%还款五万元%'"), 0);
    // The origin stays the name in the project folder, although the restart had pointed the stored
    // path at the vault.
    EXPECT_EQ(e.text("SELECT origin_path FROM raw_files"), "起诉状.txt");
    EXPECT_FALSE(fs::exists(e.root() / old_copy)) << "the earlier version's copy stayed";
    // The folder that held the earlier copy must go as well, not just the file.
    EXPECT_FALSE(fs::exists((e.root() / old_copy).parent_path()));
  }
}

}  // namespace
