// The document list, edit and delete through the real command table, and
// the entity admission status.
#include <chrono>
#include <future>

#include "db/documents.h"
#include "documents/documents_fixture.h"
#include "support/write_lock_probe.h"

namespace {

using namespace doctest;

TEST(DocumentList, DefaultsCountersAndOrder) {
  // Three documents take one kind of stored value each: d1 has NULLs, d2 a blank status and a
  // preview that is not JSON, d3 a padded status and a proper JSON array. The first two must come
  // out as the defaults "auto" and an empty array.
  DocVault v;
  v.add_doc("d2", "借条", std::nullopt);
  v.add_doc("d3", "收据", "r1");
  struct Row { const char* id; std::optional<std::string> scope, preview; };
  const Row rows[] = {
      {"d1", std::nullopt, std::nullopt},
      {"d2", "   ", "not json"},
      {"d3", " approved ", R"(["甲公司","乙"])"},
  };
  for (const auto& r : rows)
    v.run("UPDATE documents SET entity_scope_status = ?1, pending_entity_preview = ?2, pending_entity_count = NULL "
          "WHERE id = ?3",
          r.scope, r.preview, r.id);
  v.add_page({"p1"});
  v.add_page({"p2", "d1", 2});
  // Two of the four items are pending and one of those two is low_confidence, so d1 must report 2
  // and 1. The confirmed v3 and ignored v4 share that category and would raise the second counter
  // to 3 if status were left out.
  for (const auto& [id, status, category] : {std::tuple{"v1", "pending", "low_confidence"},
                                             {"v2", "pending", "stamp_overlap"},
                                             {"v3", "confirmed", "low_confidence"},
                                             {"v4", "ignored", "low_confidence"}})
    v.add_pending(id, "d1", "p1", status, category);
  // An item without a page still belongs to its document, so it must count for d3, which has no
  // pages at all.
  v.add_pending("v5", "d3", std::nullopt, "pending", "stamp_overlap");

  Commands cmd(v.root(), v.db());
  auto a = cmd.call("list_documents", {{"caseId", "c1"}});
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->size(), 3u);
  // Titles in the database's text order: 借条 < 合同 < 收据 by code point.
  std::vector<std::string> ids;
  for (const auto& d : *a) ids.push_back(d["doc_id"]);
  // The first characters are U+501F, U+5408 and U+6536, which gives d2, d1, d3. This differs from
  // the order of insertion, so an unsorted list would fail.
  EXPECT_EQ(ids, (std::vector<std::string>{"d2", "d1", "d3"}));

  const auto& contract = (*a)[1];
  EXPECT_EQ(contract["page_count"], 2);
  EXPECT_EQ(contract["pending_count"], 2);
  EXPECT_EQ(contract["low_confidence_pending_count"], 1);
  EXPECT_EQ(contract["entity_scope_status"], "auto");
  // The counter was set to NULL above and must reach the caller as the number 0.
  EXPECT_EQ(contract["pending_entity_count"], 0);
  EXPECT_EQ(contract["pending_entity_preview"], Json::array());
  EXPECT_EQ(contract["file_name"], "合同.pdf");

  const auto& receipt = (*a)[2];
  EXPECT_EQ(receipt["entity_scope_status"], "approved");
  EXPECT_EQ(receipt["pending_entity_preview"], Json({"甲公司", "乙"}));
  EXPECT_EQ(receipt["pending_count"], 1);
  EXPECT_EQ(receipt["low_confidence_pending_count"], 0);

  const auto& loan = (*a)[0];
  // d2 names no source file. It must still be listed, with both file fields null, so the lookup of
  // the source file may not drop documents without one.
  EXPECT_TRUE(loan["file_name"].is_null());
  EXPECT_TRUE(loan["file_rel_path"].is_null());
  EXPECT_EQ(loan["entity_scope_status"], "auto");
  EXPECT_EQ(loan["pending_entity_preview"], Json::array());
}

TEST(DocumentEdit, TitleAndTypeAreTrimmedAndRefusalsChangeNothing) {
  DocVault v;
  Commands cmd(v.root(), v.db());
  struct Case { Json args; std::string want; std::string title, type; };
  // The cases share one vault and run in order. Each title and type is the state after that call,
  // so a refused call repeats the values of the row before it. An absent, null or blank docType
  // all store "other", replacing the fixture's 'contract'. A title made of spaces and the
  // ideographic space U+3000 counts as empty.
  const Case cases[] = {
      {{{"docId", "d1"}, {"docTitle", "  借款合同  "}}, "", "借款合同", "other"},
      {{{"docId", "d1"}, {"docTitle", "t"}, {"docType", nullptr}}, "", "t", "other"},
      {{{"docId", "d1"}, {"docTitle", "t"}, {"docType", "  "}}, "", "t", "other"},
      {{{"docId", "d1"}, {"docTitle", "t2"}, {"docType", " 合同 "}}, "", "t2", "合同"},
      {{{"docId", "d1"}, {"docTitle", " \u3000 "}, {"docType", "x"}}, "文书名称不能为空", "t2", "合同"},
      {{{"docId", "nope"}, {"docTitle", "t3"}}, "文书不存在: nope", "t2", "合同"},
      {{{"docId", "d1"}}, "command update_document missing required key docTitle", "t2", "合同"},
  };
  for (const auto& c : cases) {
    auto a = cmd.call("update_document", c.args);
    if (c.want.empty()) {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ((*a)["doc_title"], c.title);
      EXPECT_EQ((*a)["doc_type"], c.type);
      EXPECT_EQ((*a)["page_count"], 0);
    } else {
      EXPECT_NE(error_of(a).find(c.want), std::string::npos) << error_of(a);
    }
    // The row is read back after refusals too, which shows that a rejected title did not let the
    // accompanying type through.
    EXPECT_EQ(v.text("SELECT doc_title FROM documents WHERE id = 'd1'"), c.title) << c.args.dump();
    EXPECT_EQ(v.text("SELECT doc_type FROM documents WHERE id = 'd1'"), c.type) << c.args.dump();
  }
}

// Every table the deletion touches, as row counts, plus the index.
std::vector<std::int64_t> snapshot(const DocVault& v) {
  std::vector<std::int64_t> out;
  // The order of this list fixes the positions in the expected vectors below; the index hits come
  // last, as the ninth number. A table added here needs a number in each literal vector.
  for (const char* t : {"documents", "pages", "blocks", "pending_verifications", "entities_events", "raw_files",
                        "block_vectors", "page_block_translations"})
    out.push_back(v.count(std::string("SELECT COUNT(*) FROM ") + t));
  out.push_back(v.fts_hits("借款金额"));
  return out;
}

// d1 (pages p1, p2) and d2 share r1; d2 has page p3. d1's block carries a
// vector and a translation.
void fill_two_documents(DocVault& v) {
  v.add_doc("d2", "附件", "r1");
  v.add_page({"p1"});
  v.add_page({"p2", "d1", 2});
  v.add_page({"p3", "d2", 1});
  // The phrase 借款金额 is what snapshot() looks for in the index, and this is the one block that has
  // it. Its hit count is therefore 1 while d1 exists and 0 afterwards.
  v.add_block({"b1", "p1", 0, "借款金额十万元"});
  v.add_block({"b2", "p3", 0, "附件正文", {}, {}, "d2"});
  v.add_pending("v1", "d1", "p1");
  v.add_pending("v2", "d2", "p3");
  v.run("INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id) VALUES ('e1', 'c1', 'd1', 'p1', 'b1')");
  v.run("INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
        "VALUES ('b1', 'c1', 'm', 1, x'00', 'h')");
  v.run("INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, "
        "translated_markdown) VALUES ('b1', 'p1', 'c1', 'en', 'h', 'loan')");
}

TEST(DocumentDelete, CascadesAndKeepsASharedSourceFileUntilItsLastDocument) {
  DocVault v;
  fill_two_documents(v);
  Commands cmd(v.root(), v.db());
  // The phrase has to be found before the delete, or the zero hits expected later would prove
  // nothing.
  ASSERT_EQ(v.fts_hits("借款金额"), 1);

  auto a = cmd.call("delete_document", {{"docId", "d1"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, "c1");
  // What is left is d2 with p3, b2 and v2, hence the four ones. The event e1 belonged to d1 and is
  // gone. r1 stays because d2 still names it. The vector, the translation and the index entry of
  // b1 make the last three zeros.
  EXPECT_EQ(snapshot(v), (std::vector<std::int64_t>{1, 1, 1, 1, 0, 1, 0, 0, 0}));
  auto list = cmd.call("list_documents", {{"caseId", "c1"}});
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["doc_id"], "d2");
  EXPECT_EQ((*list)[0]["page_count"], 1);
  EXPECT_EQ((*list)[0]["pending_count"], 1);

  EXPECT_EQ(text_of(cmd.call("delete_document", {{"docId", "d2"}})), "\"c1\"");
  // With d2 gone no document names r1, so the source file's row is deleted along with it.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM raw_files"), 0);
}

TEST(DocumentDelete, UnknownDocumentOrNoSourceFileChangesNothingElse) {
  DocVault v;
  fill_two_documents(v);
  // r9 is a source file that no document names, and d9 is a document without a source file.
  // Deleting d9 must not sweep up r9 as an orphan, so r1 and r9 both remain and the count is 2.
  v.add_raw("r9", "other.pdf", "inbox/other.pdf");
  v.add_doc("d9", "无源文件", std::nullopt);
  Commands cmd(v.root(), v.db());
  const auto before = snapshot(v);
  EXPECT_EQ(text_of(cmd.call("delete_document", {{"docId", "nope"}})), "文书不存在: nope");
  EXPECT_EQ(snapshot(v), before);
  EXPECT_EQ(text_of(cmd.call("delete_document", {{"docId", "d9"}})), "\"c1\"");
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM raw_files"), 2);
}

TEST(DocumentDelete, AFailureAtAnyStepLeavesTheVaultUnchanged) {
  // Each row names the table whose delete is made to fail and the exact message expected. Pages,
  // blocks, documents put their own text before the cause; the other three pass the bare cause on.
  struct Case { const char* table; const char* want; };
  const Case cases[] = {
      {"pages", "删除文书页面失败: boom"},        {"blocks", "删除文书切片失败: boom"},
      {"pending_verifications", "boom"},         {"entities_events", "boom"},
      {"documents", "删除文书记录失败: boom"},    {"raw_files", "boom"},
  };
  for (const auto& c : cases) {
    DocVault v;
    fill_two_documents(v);
    // While d2 still named r1, the delete would leave raw_files alone and the trigger on that
    // table would not fire.
    v.run("DELETE FROM documents WHERE id = 'd2'");  // r1 goes with d1
    // The trigger fires for each row about to be deleted, so a table can fail this way only if it
    // holds a row that the delete reaches. The name is joined into the text because SQL cannot
    // bind a table name as a parameter.
    v.exec(std::string("CREATE TRIGGER fail_step BEFORE DELETE ON ") + c.table +
           " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    // The baseline is taken after d2's row is removed and the trigger is in place, so that any
    // difference later comes from the delete under test.
    const auto before = snapshot(v);
    Commands cmd(v.root(), v.db());
    EXPECT_EQ(text_of(cmd.call("delete_document", {{"docId", "d1"}})), c.want) << c.table;
    EXPECT_EQ(snapshot(v), before) << c.table;
  }
}

// Deleting read the document in a deferred transaction and then wrote: an
// engine commit in between made the first write fail as "database is
// locked" whatever the busy time-out.
TEST(DocumentDelete, EngineCommitDuringTheDeleteFailedItAsLocked) {
  DocVault v;
  fill_two_documents(v);
  testsupport::WriteLockProbe probe;
  auto engine = v.conn();
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. From here until
  // COMMIT no other connection can write, so the delete is sure to meet a held lock.
  ASSERT_TRUE(engine.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(engine.exec("INSERT INTO entities_events (id, case_id, doc_id) VALUES ('e9', 'c1', 'd2')"));
  // The async policy forces a separate thread. A deferred task would not start before get(), and
  // the probe would wait for a refusal that cannot come.
  auto deleting = std::async(std::launch::async, [&] { return db::delete_document(v.db(), "d1"); });
  // The engine commits only once the delete is waiting for the write lock.
  ASSERT_TRUE(probe.wait_for_refusal(std::chrono::seconds(30)));
  ASSERT_TRUE(engine.exec("COMMIT"));
  // The delete must succeed now that the lock is free, and return the case's id as it does without
  // contention.
  auto r = deleting.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "c1");
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM documents"), 1);
}

TEST(EntityScope, StatusCheckCountingAndRedactionMarks) {
  struct Case {
    // The ids go in as a caller might send them, with padding, blanks, and ids that do not exist
    // or belong to another case.
    std::vector<std::string> ids;
    std::string status;
    std::string want;  // the count, or the message
    std::string d1_status;
    // In these cases the marks are reset when an approval changed at least one row of the case. An
    // exclusion, a refused status or an approval that matched nothing leaves them at 7.
    bool marks_cleared;
  };
  // In the first case " d2 " is trimmed and the two blank ids are dropped, which leaves 2.
  // "Approved" shows that the status is compared with its case. The empty list with "bogus" shows
  // that the status is checked before an empty list is accepted. "gone" adds nothing to the count,
  // and "other" belongs to c2, so asking through c1 changes 0 rows.
  const Case cases[] = {
      {{"d1", " d2 ", "", "  "}, " approved ", "2", "approved", true},
      {{"d1"}, "Approved", "无效的文件主体准入状态: Approved", "auto", false},
      {{}, "bogus", "无效的文件主体准入状态: bogus", "auto", false},
      {{"dx"}, "approved", "1", "auto", true},
      {{"d1", "gone"}, "excluded", "1", "excluded", false},
      {{"other"}, "approved", "0", "auto", false},
  };
  for (const auto& c : cases) {
    DocVault v;
    v.add_doc("d2", "借条", "r1");
    v.add_doc("dx", "x", "r1");
    v.add_case("c2");
    v.add_doc("other", "他案", std::nullopt, "c2");
    // Both cases start with the same marks, so a reset that forgot to name its case would show up
    // in c2.
    v.exec("UPDATE cases SET redaction_scanned_at = '2024-01-01', redaction_scanned_blocks = 7");
    auto r = db::update_documents_entity_scope(v.db(), "c1", c.ids, c.status);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << c.status;
    EXPECT_EQ(v.text("SELECT COALESCE(entity_scope_status, 'auto') FROM documents WHERE id = 'd1'"), c.d1_status);
    EXPECT_EQ(v.count("SELECT redaction_scanned_blocks FROM cases WHERE id = 'c1'"), c.marks_cleared ? 0 : 7);
    EXPECT_EQ(v.count("SELECT redaction_scanned_blocks FROM cases WHERE id = 'c2'"), 7);
  }
}

TEST(EntityScope, EmptyListNeedsNoVaultAndAFailedUpdateRollsBack) {
  testsupport::TempDir dir;
  // A regular file stands where a folder would be needed, so no database can be opened or created
  // below it. The call can answer 0 only by returning before it touches the path.
  dir.write("blocker", "a file where the vault's folder would go");
  auto none = db::update_documents_entity_scope(dir / "blocker" / "v" / "t.db", "c1", {}, "approved");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);

  DocVault v;
  v.add_doc("d2", "借条", "r1");
  // The trigger refuses d2 alone. d1 comes first in the list and may already have been changed
  // when the abort arrives, so finding it at 'auto' afterwards shows that the whole update was
  // undone.
  v.exec("CREATE TRIGGER no_d2 BEFORE UPDATE ON documents WHEN old.id = 'd2' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto r = db::update_documents_entity_scope(v.db(), "c1", {"d1", "d2"}, "excluded");
  EXPECT_EQ(error_of(r), "更新文件主体准入状态失败: boom");
  EXPECT_EQ(v.text("SELECT entity_scope_status FROM documents WHERE id = 'd1'"), "auto");
}

}  // namespace
