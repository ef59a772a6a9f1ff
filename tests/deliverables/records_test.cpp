// Deliverable records: versions, updates in place, refusals, the JSON
// columns and the record's shape, through the real commands on a real vault.
#include <gtest/gtest.h>

#include <thread>

#include "db/deliverables.h"
#include "deliverables/deliverables_fixture.h"

namespace {

using namespace dlvtest;

Json base(const std::string& kind = "complaint", const std::string& case_id = "c1") {
  // The smallest payload object the save command takes. Without an id each save creates a new row,
  // which the tests rely on to get successive versions.
  return Json{{"case_id", case_id}, {"doc_kind", kind}, {"title", "起诉状"}};
}

TEST(DeliverableRecords, VersionsAreNumberedPerCaseAndKind) {
  DeliverableVault v;
  Commands cmd(v.root(), v.db());
  Json first = DeliverableVault::save(cmd, base());
  EXPECT_EQ(first["version_no"], 1);
  // Sixteen characters are the "dlv_" prefix and twelve more.
  EXPECT_EQ(first["id"].get<std::string>().size(), 16u);
  EXPECT_TRUE(first["id"].get<std::string>().starts_with("dlv_"));
  EXPECT_EQ(first["status"], "draft");
  // A record saved by hand has no model behind it, so the model is null and the token count 0.
  EXPECT_EQ(first["model_id"], nullptr);
  EXPECT_EQ(first["total_tokens"], 0);

  Json second = DeliverableVault::save(cmd, base());
  EXPECT_EQ(second["version_no"], 2);
  // Numbering starts again at 1 for another kind in the same case, and for the same kind in
  // another case.
  EXPECT_EQ(DeliverableVault::save(cmd, base("defense"))["version_no"], 1);
  EXPECT_EQ(DeliverableVault::save(cmd, base("complaint", "c2"))["version_no"], 1);

  // A blank id is no id; deleting the highest version frees its number.
  Json blank = base();
  blank["id"] = " \t";
  Json third = DeliverableVault::save(cmd, blank);
  EXPECT_EQ(third["version_no"], 3);
  ASSERT_TRUE(cmd.call("delete_deliverable", {{"id", third["id"]}}));
  // Versions 1 and 2 are left after the delete, so the next save takes 3 again. The three rows
  // counted below are 1, 2 and this new 3.
  EXPECT_EQ(DeliverableVault::save(cmd, base())["version_no"], 3);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_deliverables WHERE case_id = 'c1' AND doc_kind = 'complaint'"), 3);
  EXPECT_EQ(v.text("SELECT title FROM case_deliverables WHERE id = '" + first["id"].get<std::string>() + "'"),
            "起诉状");
}

TEST(DeliverableRecords, UpdateInPlaceKeepsIdentityAndFillsDefaults) {
  DeliverableVault v;
  Commands cmd(v.root(), v.db());
  Json full = base();
  // Each optional field gets a value other than its default, so that the update below shows which
  // ones are reset and which are kept.
  full.update({{"stance", " defendant "}, {"court_stage", "appeal"}, {"status", "final"}, {"lint", {{{"r", 1}}}},
               {"outline", {{"z", 1}, {"a", 2}}}, {"table_rows", {{1, 2}}}, {"content_markdown", " # 正文 "},
               {"client_party", " 张三 "}});
  Json stored = DeliverableVault::save(cmd, full);
  const std::string id = stored["id"];
  // Written with SQL because the payload has no fields for these columns. The old dates make a
  // refreshed updated_at visible even when both saves fall in the same second.
  v.exec("UPDATE case_deliverables SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00', "
         "model_id = 'm', total_tokens = 7 WHERE id = '" + id + "'");

  // Only the required keys: the stored outline and rows stay, the rest resets.
  Json update = base("defense");
  update["id"] = id;
  update["title"] = "  答辩状\n";
  Json after = DeliverableVault::save(cmd, update);
  EXPECT_EQ(after["id"], id);
  // The update asked for "defense", yet kind and version stay as first stored. Changing the kind
  // would move the row into another numbering series.
  EXPECT_EQ(after["doc_kind"], "complaint");
  EXPECT_EQ(after["version_no"], 1);
  EXPECT_EQ(after["created_at"], "2020-01-01 00:00:00");
  EXPECT_NE(after["updated_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(after["model_id"], "m");
  EXPECT_EQ(after["total_tokens"], 7);
  EXPECT_EQ(after["title"], "答辩状");
  EXPECT_EQ(after["outline"], (Json{{"a", 2}, {"z", 1}}));
  EXPECT_EQ(after["table_rows"], Json::parse("[[1,2]]"));
  // A field left out of an update is not left alone: text becomes empty, lint an empty array, the
  // party null, and stance, stage and status go back to their defaults. A caller that wants to
  // keep them must send them again.
  EXPECT_EQ(after["content_markdown"], "");
  EXPECT_EQ(after["lint"], Json::array());
  EXPECT_EQ(after["stance"], "plaintiff");
  EXPECT_EQ(after["court_stage"], "first_instance");
  EXPECT_EQ(after["status"], "draft");
  EXPECT_EQ(after["client_party"], nullptr);
  // The column holds the text of an empty array, not NULL.
  EXPECT_EQ(v.text("SELECT lint_json FROM case_deliverables WHERE id = '" + id + "'"), "[]");

  // Other texts keep their blanks; a blank title is stored empty.
  update.update({{"title", " \u3000 "}, {"stance", " x "}, {"content_markdown", " y "}});
  Json blanks = DeliverableVault::save(cmd, update);
  EXPECT_EQ(blanks["title"], "");
  EXPECT_EQ(blanks["stance"], " x ");
  EXPECT_EQ(blanks["content_markdown"], " y ");
}

TEST(DeliverableRecords, RefusalsChangeNothing) {
  DeliverableVault v;
  Commands cmd(v.root(), v.db());
  const std::string id = DeliverableVault::save(cmd, base())["id"];
  struct Case { Json payload; std::string want; };
  // A known id under another case gets the same "not found" text as an unknown id, so the reply
  // does not tell that the row exists elsewhere.
  Json other_case = base("complaint", "c2");
  other_case["id"] = id;
  Json unknown = base();
  unknown["id"] = "dlv_nothere";
  Json bad_status_update = base();
  bad_status_update.update({{"id", id}, {"status", "sent"}});
  Json bad_status_new = base();
  bad_status_new["status"] = "Draft";
  Json untrimmed_id = base();
  // An id made only of blanks counts as none, but one with a blank in front is looked up as it
  // stands. The expected message therefore has two spaces: its own and the one from the id.
  untrimmed_id["id"] = " " + id;
  // The start of the message tells the path: a payload with an id fails as a save, one without as
  // a creation. Kind, status and case are refused by the table's own constraints, and the status
  // check is case-sensitive, as "Draft" shows.
  const Case cases[] = {
      {other_case, "未找到交付文书: " + id},
      {unknown, "未找到交付文书: dlv_nothere"},
      {untrimmed_id, "未找到交付文书:  " + id},
      {bad_status_update, "保存交付文书失败: CHECK constraint failed"},
      {base("brief"), "创建交付文书失败: CHECK constraint failed"},
      {bad_status_new, "创建交付文书失败: CHECK constraint failed"},
      {base("complaint", "c9"), "创建交付文书失败: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto got = text_of(cmd.call("save_deliverable", {{"payload", c.payload}}));
    EXPECT_TRUE(got.starts_with(c.want)) << c.payload.dump() << ": " << got;
  }
  // The new-record cases must not leave a row behind. The joined text then checks status, case and
  // title of the single row in one comparison, which the other-case and "sent" updates would have
  // changed.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_deliverables"), 1);
  EXPECT_EQ(v.text("SELECT status || case_id || title FROM case_deliverables"), "draftc1起诉状");
}

TEST(DeliverableRecords, PayloadIsReadStrictlyAsObjectOrFourteenValues) {
  DeliverableVault v;
  Commands cmd(v.root(), v.db());
  // The same payload by position: id first, status last, with null for what is not given. The
  // outline has its keys out of order at both levels; the reply and the stored column must have
  // them sorted.
  Json array = Json::array({nullptr, "c1", "lawyer_letter", " 函 ", "any stance", nullptr, "李四", nullptr, "note",
                            {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}, "正文", nullptr, nullptr, "outline"});
  auto r = cmd.call("save_deliverable", {{"payload", array}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(util::dump_compact(*r).find(R"("outline":{"a":{"c":2,"d":1},"b":1})") != std::string::npos, true)
      << util::dump_compact(*r);
  EXPECT_EQ((*r)["stance"], "any stance");
  EXPECT_EQ((*r)["status"], "outline");
  EXPECT_EQ(v.text("SELECT outline_json FROM case_deliverables"), R"({"a":{"c":2,"d":1},"b":1})");

  struct Case { std::string args; std::string want; };
  // The arguments are kept as raw text and parsed for each call. The two arrays miss the fourteen
  // values from either side, with 4 and with 15.
  const Case cases[] = {
      {R"({"payload": {"case_id": "c1", "doc_kind": "complaint"}})", "missing field `title`"},
      {R"({"payload": {"case_id": "c1", "doc_kind": "complaint", "title": 5}})", "at field `title`"},
      {R"({"payload": [null, "c1", "complaint", "t"]})", "invalid length 4, expected 14"},
      {R"({"payload": [null,"c1","complaint","t",null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid args `payload`"},
      {R"({})", "missing required key payload"},
  };
  for (const auto& c : cases) {
    auto got = text_of(cmd.call("save_deliverable", Json::parse(c.args)));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.args << ": " << got;
  }
  // Read from text because a parsed Json object can hold a key only once, so the repetition would
  // be lost before the command saw it.
  auto repeated = lib::read_call_args(
      "save_deliverable", R"({"payload": {"case_id": "c1", "case_id": "c2", "doc_kind": "complaint", "title": "t"}})");
  EXPECT_FALSE(repeated);
  // Only the array payload at the top was stored.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM case_deliverables"), 1);
}

TEST(DeliverableRecords, ListingOrderAndStoredJsonThatIsNotJson) {
  DeliverableVault v;
  Commands cmd(v.root(), v.db());
  auto empty = cmd.call("list_deliverables", {{"caseId", "c1"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(util::dump_compact(*empty), "[]");
  // Deleting an id that does not exist succeeds and answers null.
  EXPECT_EQ(text_of(cmd.call("delete_deliverable", {{"id", "dlv_unknown"}})), "null");

  for (int i = 0; i < 3; ++i) DeliverableVault::save(cmd, base());
  // All three rows get one time, then version 3 is moved back a year. Newest first gives 2 and 1
  // as a tie, then 3, so the highest version ends up last.
  v.exec("UPDATE case_deliverables SET updated_at = '2024-05-01 10:00:00'");
  v.exec("UPDATE case_deliverables SET updated_at = '2023-01-01 00:00:00' WHERE version_no = 3");
  v.exec("UPDATE case_deliverables SET outline_json = '{bad', lint_json = 'nope', table_rows_json = '[1,' "
         "WHERE version_no = 2");
  auto list = cmd.call("list_deliverables", {{"caseId", "c1"}});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["version_no"], 2);  // same second: higher version first
  EXPECT_EQ((*list)[1]["version_no"], 1);
  EXPECT_EQ((*list)[2]["version_no"], 3);
  // Stored text that does not parse does not fail the listing: outline and rows read as null, lint
  // as an empty array.
  EXPECT_EQ((*list)[0]["outline"], nullptr);
  EXPECT_EQ((*list)[0]["table_rows"], nullptr);
  EXPECT_EQ((*list)[0]["lint"], util::OrderedJson::array());
  std::vector<std::string> keys;
  // Walking the ordered object gives the keys as they are sent, so this pins their order as well
  // as their names.
  for (auto it = (*list)[0].begin(); it != (*list)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "case_id", "doc_kind", "title", "stance", "client_party",
                                            "opposing_party", "court_stage", "strategy_note", "outline",
                                            "content_markdown", "table_rows", "lint", "status", "model_id",
                                            "total_tokens", "version_no", "created_at", "updated_at"}));

  // A column of the wrong type fails the whole listing; a NULL count reads as 0.
  v.exec("UPDATE case_deliverables SET total_tokens = NULL WHERE version_no = 1");
  auto defaults = cmd.call("list_deliverables", {{"caseId", "c1"}});
  ASSERT_TRUE(defaults) << defaults.error();
  // Version 1 is at index 1 in the order checked above.
  EXPECT_EQ((*defaults)[1]["total_tokens"], 0);
  // SQLite does not convert a blob stored in a text column, so the title really has the wrong
  // type. Index 3 counts from zero: id, case_id, doc_kind, title. The bad row is the last one
  // listed, and still no rows are returned.
  v.exec("UPDATE case_deliverables SET title = X'35' WHERE version_no = 3");
  EXPECT_EQ(text_of(cmd.call("list_deliverables", {{"caseId", "c1"}})),
            "Invalid column type Blob at index: 3, name: title");
}

TEST(DeliverableRecords, OperationsCreateTheTableWhenMissing) {
  DeliverableVault v;
  // Dropped before the commands object is built, so the table found afterwards was created by the
  // list call. That route makes the table but not its index.
  v.exec("DROP TABLE case_deliverables");
  Commands cmd(v.root(), v.db());
  EXPECT_EQ(text_of(cmd.call("list_deliverables", {{"caseId", "c1"}})), "[]");
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'case_deliverables'"), 1);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_deliverables_case_kind'"), 0);

  testsupport::TempDir dir;
  dir.write("blocker", "a file where the vault's folder would go");
  // A plain file stands where a parent folder is needed, so the folder cannot be created. Building
  // the commands object raises nothing; the failure comes out with the first call.
  Commands broken(dir.path(), dir / "blocker" / "vault" / "tessorin.db");
  EXPECT_TRUE(text_of(broken.call("list_deliverables", {{"caseId", "c1"}})).starts_with("创建数据库目录失败: "));
}

TEST(DeliverableRecords, FailedVersionQueryFailsTheSaveInsteadOfNumberingItOne) {
  DeliverableVault v;
  // A view over a table that is gone: the table assurance passes, the query fails.
  v.exec("DROP TABLE case_deliverables; CREATE TABLE gone (version_no, case_id, doc_kind);"
         "CREATE VIEW case_deliverables AS SELECT * FROM gone; DROP TABLE gone;");
  Commands cmd(v.root(), v.db());
  EXPECT_EQ(text_of(cmd.call("save_deliverable", {{"payload", base()}})), "创建交付文书失败: no such table: main.gone");
}

TEST(DeliverableRecords, ConcurrentSaversTakeDistinctVersions) {
  DeliverableVault v;
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // No id is set, so each of the 24 saves is a new record of the same case and kind, and all
        // of them compete for the next number. The threads call the database function directly,
        // without the command layer.
        db::SaveDeliverablePayload p;
        p.case_id = "c1";
        p.doc_kind = "complaint";
        p.title = "t" + std::to_string(t);
        auto r = db::save_deliverable(v.db(), p);
        // Each thread writes only its own slot, so no lock is needed, and the slots are read after
        // the joins.
        if (!r) errors[t] = r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // With numbering from 1, 24 distinct versions and a maximum of 24 together mean 1 to 24 without
  // a repeat or a gap. Two savers reading the same highest version would break this.
  EXPECT_EQ(v.count("SELECT COUNT(DISTINCT version_no) FROM case_deliverables"), kThreads * kEach);
  EXPECT_EQ(v.count("SELECT MAX(version_no) FROM case_deliverables"), kThreads * kEach);
}

}  // namespace
