// The rules extraction after each import reads only the documents that
// changed, and gives what a run over every document gives: a case built
// item by item, with every writer of a document's text between the runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "db/overview.h"
#include "import/batch_rig.h"
#include "proc_util/io.h"
#include "support/headless_driver.h"

namespace {

using namespace importtest;
using util::Json;

// The loan names 张三, 李四 and 王五, gives one dated transfer and ends in a seal line, so the parties,
// events, finance and seals the state compares all have text to come from. Its 100,000 yuan is
// 10000000 in amount_cents, a value the re-import check looks for.
const std::string kLoan =
    "借款合同\n甲方：张三\n乙方：李四\n担保人：王五\n"
    "2023年3月1日，甲方向乙方出借人民币100,000元，乙方应于2023年12月31日前归还。\n华信贸易有限公司（盖章）\n";
const std::string kReceipt = "收条\n今收到张三交付的借款人民币90,000元。\n证人：赵六\n2023年3月1日\n";

// A cited judgment: more parties than a document may name before its
// parties are held back.
std::string judgment() {
  // 张三 is also named in the loan and the receipt, while the thirteen numbered plaintiffs appear
  // nowhere else. A row for one of them can therefore only come from this text.
  std::string text = "参考判决\n2019年5月6日判决如下。\n";
  for (int i = 1; i <= 13; ++i) text += "原告：参考人" + std::to_string(i) + "号。\n";
  return text + "被告：张三。\n";
}

// One case, "c1", in a rig of its own. Tests change it through the application's commands, then
// call step() to run the rules and compare the outcome with a full run.
class RulesCase {
 public:
  fs::path db() const { return rig.e.db_path(); }

  // Returns only after the batch has ended, so the rules run that follows an import is over before
  // a test looks at the vault. Every path is expected to succeed; with `replace` a file imported
  // before is taken in again.
  void import(const std::vector<fs::path>& paths, bool replace = false) {
    Json items = Json::array();
    for (const auto& p : paths) items.push_back({{"pdf_path", p.string()}, {"replace", replace}});
    auto started = rig.call("start_batch_import", {{"req", {{"case_id", "c1"}, {"items", items}}}});
    ASSERT_TRUE(started) << started.error();
    auto final = rig.wait_final((*started)["job_id"]);
    const std::string n = std::to_string(paths.size());
    EXPECT_EQ(final["message"], "批量任务结束：成功 " + n + " / " + n + " 份，失败 0 份。");
  }
  // A refused command is recorded as a failure but does not stop the test, so the steps after it
  // still report what they find.
  void call(const std::string& name, const Json& args) {
    auto r = rig.call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
  }
  // The title is the file's name without its extension, so "收条.txt" is found as 收条. It is put into
  // the SQL as it stands and must hold no single quote.
  std::string doc(const std::string& title) const {
    return rig.e.text("SELECT id FROM documents WHERE doc_title = '" + title + "'");
  }
  std::string page(const std::string& title) const {
    return rig.e.text("SELECT p.id FROM pages p JOIN documents d ON d.id = p.doc_id WHERE d.doc_title = '" + title +
                      "'");
  }
  std::string person(const std::string& name) const {
    return rig.e.text("SELECT id FROM entities_persons WHERE name = '" + name + "'");
  }

  // Runs the rules as the batch does after an item; the engine's answer.
  // With `parties_only` the party refresh of the persons view.
  Json extract(const fs::path& vault, bool parties_only = false) const {
    // The engine runs as a separate process and answers with JSON on stdout. A run that cannot
    // start or exits with an error is recorded as a test failure and gives null.
    proc_util::Command cmd(testsupport::ScriptedEngine::python());
    cmd.arg("-m").arg("core.cli").arg("--db").arg(vault.string()).arg("extract").arg("--case-id").arg("c1");
    cmd.arg("--mode").arg("rules");
    if (parties_only) cmd.arg("--parties-only").arg("--reconcile");
    // Python looks up `core.cli` from the working directory, so this is the engine under the rig's
    // own root, the one whose rule file a test below appends to.
    cmd.dir(rig.e.root());
    cmd.env("PYTHONUTF8", "1");
    cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    // A failed spawn is passed on as the error of `out`, so one check covers both starting and
    // finishing and prints whichever reason applies.
    auto out = child ? proc_util::collect(*child, "") : std::unexpected(child.error());
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    return out && out->status.success() ? Json::parse(out->out) : Json();
  }

  // Runs the rules on the vault and, over every document, on a copy of it
  // whose records all fail to hold (as under changed rules: the records
  // still tell which persons the rules found); both must give the same. The
  // documents the first read.
  std::int64_t step(const std::string& what) {
    const fs::path full = rig.e.root() / "full.db";
    // Each step uses the same file name, so the copy left by the step before must go first.
    // Removing a file that is not there is no error.
    fs::remove(full);
    // The copy is taken before either run, so both start from the same vault. Copied after the
    // incremental run, it would already hold that run's results and the comparison would prove
    // little.
    copy_vault(db(), full);
    auto c = db::open_conn(full);
    EXPECT_TRUE(c && c->exec("UPDATE rules_doc_records SET rules_digest = ''")) << what;
    // The incremental run works on the live vault and leaves its records there. That is why a
    // second step without a write in between must read 0 documents.
    const Json incremental = extract(db()), whole = extract(full);
    // Shows that the copy really had a full run: as many documents read as there are records.
    // Otherwise two incremental runs could agree on the same stale result.
    EXPECT_EQ(whole["documents_read"], whole["records"]) << what;
    const Json mine = state_of(db()), theirs = state_of(full);
    // Goes through the full run's keys; one the incremental state lacks compares as null and is
    // named in the failure.
    for (const auto& [key, value] : theirs.items()) EXPECT_EQ(mine.value(key, Json()), value) << what << ": " << key;
    for (const char* count : {"events", "finance", "seals", "blocks"})
      EXPECT_EQ(incremental[count], whole[count]) << what << " " << count;
    // The default of -1 equals no expected count, so an answer without the field fails the
    // caller's check instead of passing as 0.
    return incremental.value("documents_read", std::int64_t{-1});
  }

  // What the rules made of the case, as the timeline and overview show it.
  Json state() const { return state_of(db()); }

  BatchRig rig;

 private:
  // SQLite's backup copies through open connections, so committed content still in a write-ahead
  // log comes along, which copying the database file alone could miss. A step of -1 copies all
  // pages at once, and finish releases the handle.
  static void copy_vault(const fs::path& from, const fs::path& to) {
    auto src = db::open_conn(from), dst = db::open_conn(to);
    ASSERT_TRUE(src && dst);
    sqlite3_backup* b = sqlite3_backup_init(dst->handle(), "main", src->handle(), "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
  }
  // Cells are compared as text, but NULL stays a JSON null, so a column that went from NULL to an
  // empty string counts as a difference.
  static Json rows(const fs::path& vault, const std::string& sql) {
    auto c = db::open_conn(vault);
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    Json out = Json::array();
    while (st && st->step().value_or(false)) {
      Json row = Json::array();
      for (int i = 0; i < st->column_count(); ++i)
        row.push_back(st->is_null(i) ? Json() : Json(st->get<std::string>(i)));
      out.push_back(row);
    }
    return out;
  }
  // The answers of the timeline and the overview and the rows the rules
  // write, less the persons' random identifiers and creation times.
  static Json state_of(const fs::path& vault) {
    Json s;
    auto timeline = db::get_case_timeline(vault, "c1", std::nullopt, std::nullopt);
    auto overview = db::get_case_overview(vault, "c1");
    EXPECT_TRUE(timeline && overview);
    if (!timeline || !overview) return s;
    s["timeline"] = Json::parse(db::to_json(*timeline).dump());
    s["overview"] = Json::parse(db::to_json(*overview).dump());
    // A person created in both vaults gets a different random id in each, so the ids must go
    // before the two overviews can be equal.
    for (auto& p : s["overview"]["persons"]) p.erase("id");
    // These rows are compared with all their columns, ids included, so an incremental run must
    // give an event, amount or stamp the same id as a full run does.
    for (const char* table : {"entities_events", "entities_finance", "entities_stamps"})
      s[table] = rows(vault, std::string("SELECT * FROM ") + table + " ORDER BY id");
    // Ordered by name and role, since an order by the random ids would differ between the two
    // vaults.
    s["persons"] = rows(vault, "SELECT name, id_card_or_code, person_role, contact_info, first_seen_doc_id, "
                               "is_our_client, role_locked FROM entities_persons ORDER BY name, person_role");
    s["documents"] = rows(vault, "SELECT id, pending_entity_count, pending_entity_preview FROM documents ORDER BY id");
    s["case"] = rows(vault, "SELECT party_rules_version FROM cases");
    return s;
  }
};

TEST(RulesRecord, ACaseBuiltItemByItemGivesWhatARunOverEveryDocumentGives) {
  RulesCase rc;
  auto& e = rc.rig.e;
  const auto loan = e.write("借款合同.txt", kLoan), receipt = e.write("收条.txt", kReceipt),
             cited = e.write("参考判决.txt", judgment());
  rc.import({loan, receipt});
  EXPECT_EQ(rc.step("two imports"), 0) << "each import's own run read its document";
  rc.import({cited});
  EXPECT_EQ(rc.step("a document holding its parties back"), 0);
  // One for each numbered plaintiff, 参考人1号 to 参考人13号.
  EXPECT_EQ(e.count("SELECT pending_entity_count FROM documents WHERE doc_title = '参考判决'"), 13);

  // Written to the same path, so the re-import replaces the loan. The new text drops the guarantor
  // and the seal and changes both the date and the amount.
  e.write("借款合同.txt", "借款合同\n甲方：张三\n乙方：李四\n2023年3月2日，甲方向乙方出借人民币80,000元。\n");
  rc.import({loan}, /*replace=*/true);
  EXPECT_EQ(rc.step("a re-import"), 0);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM entities_events WHERE event_date_sort = '2023-03-02'"), 1);
  // 80,000 yuan is 8000000 cents and 100,000 yuan is 10000000. Old and new amounts side by side
  // would count 2; the receipt's 90,000 is in neither.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM entities_finance WHERE amount_cents IN (8000000, 10000000)"), 1);

  struct Writer {
    std::string what;
    std::function<void()> write;
    std::int64_t read;  // the documents whose text it changed
  };
  // The order matters, as each writer works on the case the ones before it left. Ids are looked up
  // inside the lambdas, when a writer runs, so they are those of the case at that moment. Writers
  // that touch only persons or the scope expect 0 documents read, yet their effect must still
  // match a full run.
  const Writer writers[] = {
      {"a verbatim edit",
       [&] {
         rc.call("update_page_verbatim_block", {{"caseId", "c1"}, {"pageId", rc.page("收条")}, {"mode", "replace"},
                                                {"text", "今收到张三交付的借款人民币95,000元。\n证人：赵六\n2023年3月5日"}});
       },
       1},
      {"a term correction",
       [&] { rc.call("correct_case_term", {{"req", {{"case_id", "c1"}, {"wrong_text", "赵六"}, {"correct_text", "赵陆"}}}}); },
       1},
      {"a tombstone and a client",
       [&] {
         rc.call("update_person_role", {{"caseId", "c1"}, {"personId", rc.person("李四")}, {"personRole", "excluded"}});
         rc.call("toggle_person_client", {{"caseId", "c1"}, {"personId", rc.person("张三")}, {"isOurClient", true}});
       },
       0},
      {"a scope change",
       [&] {
         rc.call("set_document_entity_scope", {{"caseId", "c1"}, {"docIds", {rc.doc("参考判决")}}, {"status", "approved"}});
       },
       0},
      {"a dossier that moves a page between documents",
       [&] {
         rc.call("apply_dossier_organization",
                 {{"req", {{"case_id", "c1"},
                           {"groups", {{{"title", "借款合同"}, {"doc_type", "contract"},
                                        {"page_ids", {rc.page("借款合同"), rc.page("参考判决")}}}}}}}});
       },
       2},
      {"a deleted document", [&] { rc.call("delete_document", {{"docId", rc.doc("收条")}}); }, 1},
  };
  for (const auto& w : writers) {
    w.write();
    EXPECT_EQ(rc.step(w.what), w.read) << w.what;
    // The second step must read nothing, which shows that the first one stored records for the
    // documents it read.
    EXPECT_EQ(rc.step(w.what + ", once more"), 0) << w.what;
  }
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(e.count("SELECT pending_entity_count FROM documents"), 15) << "it holds the moved parties back";
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM entities_persons WHERE name = '参考人13号'"), 0);
  // Only the edited receipt carried 2023-03-05, so its event has to go when the receipt is
  // deleted.
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM entities_events WHERE event_date_sort = '2023-03-05'"), 0);
}

TEST(RulesRecord, ChangedRulesReadEveryDocumentAgain) {
  RulesCase rc;
  auto& e = rc.rig.e;
  rc.import({e.write("借款合同.txt", kLoan), e.write("收条.txt", kReceipt)});
  // With unchanged rules nothing is read, so the 2 below can only come from the appended line.
  EXPECT_EQ(rc.extract(rc.db())["documents_read"], 0);
  // A Python comment alters no rule, only the file's text, and that alone is enough to make the
  // records of both documents stale.
  std::ofstream(e.root() / "core" / "case_rules" / "entity_rules.py", std::ios::app) << "\n# rules of a newer engine\n";
  EXPECT_EQ(rc.step("new rules"), 2);
  EXPECT_EQ(rc.extract(rc.db())["documents_read"], 0);
}

TEST(RulesRecord, PartyRefreshReadsAChangedDocumentWithoutTakingItsRecord) {
  RulesCase rc;
  auto& e = rc.rig.e;
  rc.import({e.write("借款合同.txt", kLoan), e.write("收条.txt", kReceipt)});
  rc.call("update_page_verbatim_block", {{"caseId", "c1"}, {"pageId", rc.page("收条")}, {"mode", "replace"},
                                         {"text", "今收到张三交付的借款人民币90,000元。\n证人：钱七\n2023年3月1日"}});
  const Json refreshed = rc.extract(rc.db(), /*parties_only=*/true);
  EXPECT_EQ(refreshed["party_rules_version"], 8);
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM entities_persons WHERE name = '钱七'"), 1) << "the edited text, not the record";
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM entities_persons WHERE name = '赵六'"), 0) << "no document names him now";
  // Had the refresh stored a record for the receipt, this would be 0 and the edit would look as if
  // the full rules had already handled it.
  EXPECT_EQ(rc.step("after the refresh"), 1) << "the refresh wrote no record";
}

// The parties' table altered by hand (a column dropped, its index made again
// without it) failed every later run with "no such column: role": the next
// start makes it again and the next runs read every document afresh.
TEST(RulesRecord, PartiesTableAlteredByHandIsMadeAgainAtTheNextStart) {
  RulesCase rc;
  auto& e = rc.rig.e;
  rc.import({e.write("借款合同.txt", kLoan), e.write("收条.txt", kReceipt)});
  const Json before = rc.state();
  // The index goes first because SQLite refuses to drop a column that an index still uses.
  e.exec(R"sql(
    DROP INDEX idx_rules_doc_parties_key;
    ALTER TABLE rules_doc_parties DROP COLUMN role;
    CREATE INDEX idx_rules_doc_parties_key ON rules_doc_parties (case_id, party_key, doc_id, place, name);
  )sql");

  // The command itself does not matter; starting the application is what makes the table again.
  auto started = testsupport::run_headless(e.root(), {{{"cmd", "list_cases"}, {"args", Json::object()}}});
  ASSERT_EQ(started.exit_code, 0) << started.stderr_text;
  EXPECT_EQ(e.count("SELECT COUNT(*) FROM pragma_table_info('rules_doc_parties') WHERE name = 'role'"), 1);
  const Json again = rc.extract(rc.db());
  EXPECT_EQ(again["documents_read"], 2);
  // The state leaves out random ids and creation times, so it can equal the one from before even
  // though both documents were read anew.
  EXPECT_EQ(rc.state(), before);

  rc.import({e.write("参考判决.txt", judgment())});
  EXPECT_EQ(rc.step("an import after the start"), 0);
}

}  // namespace
