// Dossier and semantic organization against the real engine on a small
// fixture vault: a catalog detected, an organization applied (pages, blocks
// and the rows naming them re-pointed; twice equals once; one foreign page
// refuses all), a semantic plan round trip, and the model paths on a fake
// chat endpoint.
#include <gtest/gtest.h>

#include "analysis/analysis_fixture.h"
#include "deliverables/deliverables_fixture.h"
#include "support/fake_http.h"
#include "proc_util/io.h"
#include "support/temp_dir.h"

namespace {

using namespace analysistest;

using dlvtest::kKey;

// A chat completion whose answer text is `content`.
std::string completion(const std::string& content) {
  // The braces nest so that "choices" becomes an array holding one object, the shape of an
  // OpenAI-style chat answer. The 42 tokens are what the model tests expect to see again as
  // total_tokens, so a change here must be made there too.
  return Json{{"model", "chat-llm"},
              {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
              {"usage", {{"total_tokens", 42}}}}
      .dump();
}

// Case c1: d1 "扫描件" holds a catalog page, an IOU and a bank slip; d2 a
// complaint. Case c2 holds the foreign page q1.
class Vault {
 public:
  // Builds the database from scratch for each instance, so tests can change rows freely. Tests
  // declare the Vault before their Commands, and since locals are destroyed in reverse order, the
  // directory outlives the object working in it.
  Vault() {
    install_engine(root());
    // SQLite creates a missing database file but not a missing directory, so the folder has to
    // exist before the schema is set up.
    fs::create_directories(db().parent_path());
    auto r = db::ensure_schema(db(), root());
    EXPECT_TRUE(r) << r.error();
    // The ids carry the expectations below. Rows reach a document by different routes: e1 and v1
    // also name a page, s1 and f1 a block, while e2 (its page is NULL) and n1 have nothing but a
    // document id. d2 has an empty title, so a proposal must find a name for it. The \n in b1 are
    // real line breaks, one catalog row to a line.
    exec("INSERT INTO cases (id, name) VALUES ('c1', '借款纠纷'), ('c2', 'Other');"
         "INSERT INTO documents (id, case_id, doc_title, created_at) VALUES ('d1', 'c1', '扫描件', '2024-01-01'),"
         "('d2', 'c1', '', '2024-01-02'), ('x1', 'c2', '外案', '2024-01-01');"
         "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p1', 'c1', 'd1', 1), ('p2', 'c1', 'd1', 2),"
         "('p3', 'c1', 'd1', 3), ('p4', 'c1', 'd2', 1), ('q1', 'c2', 'x1', 1);"
         "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES "
         "('b1', 'c1', 'd1', 'p1', 0, '证据目录\n1. 借条 第2页\n2、转账记录 第3页 证明借款已交付\n2024. 备注'),"
         "('b2', 'c1', 'd1', 'p2', 0, '借条 今借到张三人民币五万元整，借款人李四'),"
         "('b3', 'c1', 'd1', 'p3', 0, '银行转账回单 交易明细 金额50000'),"
         "('b4', 'c1', 'd2', 'p4', 0, '民事起诉状 原告张三 被告李四'),"
         "('bq', 'c2', 'x1', 'q1', 0, '外案材料');"
         "INSERT INTO entities_events (id, case_id, doc_id, page_id, event_title) VALUES "
         "('e1', 'c1', 'd1', 'p2', '借款'), ('e2', 'c1', 'd2', NULL, '起诉');"
         "INSERT INTO entities_stamps (id, case_id, doc_id, block_id, entity_name) VALUES ('s1', 'c1', 'd1', 'b3', '银行');"
         "INSERT INTO entities_finance (id, case_id, doc_id, block_id, amount_cents) VALUES ('f1', 'c1', 'd1', 'b3', 5000000);"
         "INSERT INTO pending_verifications (id, case_id, doc_id, page_id) VALUES ('v1', 'c1', 'd2', 'p4');"
         "INSERT INTO entities_persons (id, case_id, name, first_seen_doc_id) VALUES ('n1', 'c1', '张三', 'd2');");
  }
  fs::path root() const { return dir_.path(); }
  fs::path db() const { return root() / "vault" / "tessorin.db"; }
  void exec(const std::string& sql) const { exec_sql(db(), sql); }
  std::string value(const std::string& sql) const { return sql_value(db(), sql); }
  // Everything an apply may change, as one text.
  std::string snapshot() const {
    // In SQL, joining text with NULL gives NULL and group_concat skips NULL, so a nullable column
    // without ifnull would make its whole row vanish from the text. The inner ORDER BY on x keeps
    // two snapshots comparable whatever order the tables return. Document ids are part of the
    // text, so replacing a document by an equal one under a new id counts as a change.
    return value("SELECT group_concat(x, ' ; ') FROM ("
                 "SELECT 'page ' || id || '>' || ifnull(doc_id, '') AS x FROM pages UNION ALL "
                 "SELECT 'block ' || id || '>' || ifnull(doc_id, '') FROM blocks UNION ALL "
                 "SELECT 'doc ' || id || ' ' || doc_title || ' ' || ifnull(doc_type, '') || ' ' || evidence_no || ' ' || "
                 "ifnull(page_start, '') || '-' || ifnull(page_end, '') || ' ' || pinned_folder_key || ' ' || "
                 "semantic_group FROM documents UNION ALL "
                 "SELECT 'event ' || id || '>' || ifnull(doc_id, '') FROM entities_events UNION ALL "
                 "SELECT 'stamp ' || id || '>' || ifnull(doc_id, '') FROM entities_stamps UNION ALL "
                 "SELECT 'finance ' || id || '>' || ifnull(doc_id, '') FROM entities_finance UNION ALL "
                 "SELECT 'pending ' || id || '>' || ifnull(doc_id, '') FROM pending_verifications UNION ALL "
                 "SELECT 'person ' || id || '>' || ifnull(first_seen_doc_id, '') FROM entities_persons "
                 "ORDER BY x)");
  }
  std::string doc_of(const std::string& page) const {
    return value("SELECT doc_id FROM pages WHERE id = '" + page + "'");
  }

 private:
  testsupport::TempDir dir_;
};

// Reports a failed command with its name and error, then returns a null Json instead of stopping
// the test. A good result goes through compact text and is parsed again, so the comparisons below
// work on this file's Json type.
Json call_ok(Commands& cmd, const std::string& name, const Json& args) {
  auto r = cmd.call(name, args);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
  return r ? Json::parse(util::dump_compact(*r)) : Json();
}

// Order matters: a group takes over the document of its first page unless an earlier group already
// has it. p1 claims d1, so p2 and p3, also from d1, need new documents; p4 follows p3 and leaves
// d2 empty. The refusal test counts these three as groups 1 to 3.
const Json kGroups = {
    {{"title", "证据目录"}, {"doc_type", "catalog"}, {"page_ids", {"p1"}}},
    {{"title", "借条"}, {"doc_type", "iou"}, {"confidence", 0.9}, {"page_ids", {"p2"}}, {"evidence_no", "1"},
     {"submitting_party", "原告"}},
    {{"title", "转账与起诉"}, {"doc_type", "bank_record"}, {"page_ids", {"p3", "p4"}}, {"evidence_no", "2"}},
};

// Runs detection first, then a rules proposal split by page, to show the detected rows turning
// into evidence numbers. Both commands work on the same stored text, and neither changes the
// documents.
TEST(OrganizeEngine, CatalogDetectedAndNumbersTheProposal) {
  Vault v;
  Commands cmd(v.root(), v.db());
  const Json found = call_ok(cmd, "detect_dossier_catalogs", {{"req", {{"case_id", "c1"}}}});
  ASSERT_EQ(found["catalogs"].size(), 1u) << found.dump();
  const Json& catalog = found["catalogs"][0];
  EXPECT_EQ(catalog["doc_id"], "d1");
  // Pages are a first and last page, so a row naming the single page 3 gives [3,3]. Two number
  // styles are read, "1." and "2、", and the words after the page number stay out of the title.
  // After row 2 the next number would be 3, so the line starting with 2024 is passed over.
  EXPECT_EQ(catalog["entries"], Json::parse(R"([{"no":"1","title":"借条","pages":[2,2]},)"
                                            R"({"no":"2","title":"转账记录","pages":[3,3]}])"))
      << "a numbered line out of sequence (a year) is no row";
  // The request is an array here, the case and then a list of documents, instead of an object with
  // named keys. Narrowed to d2, which holds just the complaint, the search finds nothing, and that
  // is an empty list and not an error.
  EXPECT_EQ(call_ok(cmd, "detect_dossier_catalogs", {{"req", {"c1", {"d2"}}}})["catalogs"], Json::array());

  const Json proposal = call_ok(cmd, "propose_dossier_organization",
                                {{"req", {{"case_id", "c1"}, {"mode", "rules"}, {"use_catalog", true},
                                          {"split_granularity", "page"}, {"explicit_party", "原告"}}}});
  std::map<std::string, std::string> numbers;
  for (const auto& g : proposal["groups"]) {
    // With a page split each group has one page, so its first page id can serve as the key.
    numbers[g["page_ids"][0]] = g["evidence_no"].get<std::string>() + "/" + g["title"].get<std::string>();
    EXPECT_EQ(g["submitting_party"], "原告");
  }
  // p2 gets number 1 because its title equals the catalog row's. p3 is titled 银行流水 while the row
  // says 转账记录, so its number 2 comes from the page range: it is page 3 of d1, and the row says
  // [3,3]. The catalog page itself and p4, which no row names, keep an empty number.
  EXPECT_EQ(numbers, (std::map<std::string, std::string>{
                         {"p1", "/证据目录"}, {"p2", "1/借条"}, {"p3", "2/银行流水"}, {"p4", "/起诉状"}}))
      << "by title, or by the row's page range in the catalog's document";
  EXPECT_EQ(v.value("SELECT count(*) FROM documents"), "3") << "proposals write nothing";
}

// Applies kGroups, follows each kind of row to its new document, then applies the same groups
// again. The ids of the new documents are not known beforehand, so they are read back through p2
// and p3 and used as the expected values.
TEST(OrganizeEngine, ApplyRepointsPagesAndEntitiesAndTwiceEqualsOnce) {
  Vault v;
  Commands cmd(v.root(), v.db());
  const Json first = call_ok(cmd, "apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", kGroups}}}});
  EXPECT_EQ(first["documents_created"], 2);
  EXPECT_EQ(first["documents_removed"], Json{"d2"}) << "emptied documents go";
  const std::string iou = v.doc_of("p2"), bank = v.doc_of("p3");
  EXPECT_EQ(v.doc_of("p1"), "d1") << "the first group keeps its first page's document";
  EXPECT_NE(iou, "d1");
  EXPECT_NE(bank, iou);
  EXPECT_EQ(v.doc_of("p4"), bank);
  EXPECT_EQ(v.doc_of("q1"), "x1");
  // Each pair is a query and the value it must give. e2 and n1 are the telling ones: they name d2
  // without a page or block, so they can't follow a page and must move to the document that took
  // over d2's page. Left behind, they would name a document that is gone. The row of bq shows that
  // the other case is untouched.
  const std::pair<std::string, std::string> pointed[] = {
      {"SELECT doc_id FROM blocks WHERE id = 'b2'", iou},
      {"SELECT doc_id FROM blocks WHERE id = 'b4'", bank},
      {"SELECT doc_id FROM entities_events WHERE id = 'e1'", iou},
      {"SELECT doc_id FROM entities_events WHERE id = 'e2'", bank},
      {"SELECT doc_id FROM entities_stamps WHERE id = 's1'", bank},
      {"SELECT doc_id FROM entities_finance WHERE id = 'f1'", bank},
      {"SELECT doc_id FROM pending_verifications WHERE id = 'v1'", bank},
      {"SELECT first_seen_doc_id FROM entities_persons WHERE id = 'n1'", bank},
      {"SELECT doc_title || '|' || doc_type || '|' || evidence_no || '|' || submitting_party FROM documents WHERE id = '" +
           iou + "'", "借条|iou|1|原告"},
      {"SELECT count(*) FROM documents WHERE id = 'd2'", "0"},
      {"SELECT doc_id FROM blocks WHERE id = 'bq'", "x1"},
  };
  for (const auto& [sql, want] : pointed) EXPECT_EQ(v.value(sql), want) << sql;

  const std::string once = v.snapshot();
  // By now the first pages p1, p2 and p3 belong to three different documents, so each group finds
  // its own one and nothing needs to be created, moved or removed.
  const Json second = call_ok(cmd, "apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", kGroups}}}});
  EXPECT_EQ(v.snapshot(), once);
  EXPECT_EQ(second["pages_moved"], 0);
  EXPECT_EQ(second["documents_created"], 0);
  EXPECT_EQ(second["documents_removed"], Json::array());
}

// Puts one bad group behind three good ones. The good groups alone would change the vault, so an
// unchanged snapshot proves that nothing of them was kept when the last one was refused.
TEST(OrganizeEngine, OneBadGroupRefusesTheWholeApply) {
  struct Case {
    Json extra_group;
    std::string message;
  };
  // q1 exists but in case c2, p404 exists nowhere, and p2 is already in the second good group. The
  // empty group has no page to name in its message, so it is named by its position, counted from
  // 1: three good groups plus this one makes 4.
  const Case cases[] = {
      {{{"title", "外"}, {"doc_type", "x"}, {"page_ids", {"q1"}}}, "page q1 belongs to another case"},
      {{{"title", "无"}, {"doc_type", "x"}, {"page_ids", {"p404"}}}, "page p404 does not exist"},
      {{{"title", "重"}, {"doc_type", "x"}, {"page_ids", {"p2"}}}, "page p2 appears in more than one group"},
      {{{"title", "空"}, {"doc_type", "x"}, {"page_ids", Json::array()}}, "group 4 names no pages"},
  };
  for (const auto& c : cases) {
    Vault v;
    Commands cmd(v.root(), v.db());
    const std::string before = v.snapshot();
    Json groups = kGroups;
    groups.push_back(c.extra_group);
    const std::string got = text_of(cmd.call("apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", groups}}}}));
    EXPECT_TRUE(got.starts_with("执行卷宗整理失败: ")) << got;
    EXPECT_NE(got.find(c.message), std::string::npos) << got;
    EXPECT_EQ(v.snapshot(), before) << c.message;
  }
  // The groups are all good here, so the unknown case is the sole reason for the refusal.
  Vault v;
  Commands cmd(v.root(), v.db());
  const std::string got = text_of(cmd.call("apply_dossier_organization", {{"req", {{"case_id", "c404"}, {"groups", kGroups}}}}));
  EXPECT_NE(got.find("case not found: c404"), std::string::npos) << got;
}

// The filing proposal of a case as "doc_id:target_key" and its version groups.
std::string filing_of(Commands& cmd, const std::string& case_id) {
  // Folders are written with a space after each, and version groups follow by id, so a filing
  // without versions ends in a space. The expected strings in the callers depend on that.
  const Json filing = call_ok(cmd, "propose_case_filing", {{"req", {{"case_id", case_id}}}});
  std::string out;
  for (const auto& item : filing["items"])
    out += item["doc_id"].get<std::string>() + ":" + item["target_key"].get<std::string>() + " ";
  for (const auto& group : filing["version_groups"]) out += "versions " + group["group_id"].get<std::string>();
  return out;
}

// Takes one plan through its whole life: none saved, proposed, read back, edited and applied,
// exported, then applied again with custom folders. The steps build on each other, since later
// ones reuse the edited items and the folders pinned by the first apply.
TEST(OrganizeEngine, SemanticPlanRoundTrip) {
  Vault v;
  Commands cmd(v.root(), v.db());
  const Json none = call_ok(cmd, "get_saved_semantic_plan", {{"caseId", "c1"}});
  EXPECT_EQ(none, Json::parse(R"({"plan":null})"));

  // Proposing also stores the plan and the instruction under the case: the read that follows finds
  // them with no save call in between, and case c2 still has none.
  const Json proposed = call_ok(cmd, "propose_semantic_organization",
                                {{"req", {{"case_id", "c1"}, {"mode", "rules"}, {"lang", "en"}, {"instruction", "按类型"}}}});
  EXPECT_EQ(proposed["mode"], "rules");
  std::map<std::string, std::string> folders;
  for (const auto& item : proposed["plan"]["items"]) folders[item["doc_id"]] = item["folder"];
  EXPECT_EQ(folders, (std::map<std::string, std::string>{{"d1", "03 Our Evidence"}, {"d2", "02 Pleadings"}}))
      << "the filing scheme's folders";
  EXPECT_EQ(proposed["plan"]["folders"],
            Json::parse(R"([{"key":"02","display":"02 Pleadings"},{"key":"03","display":"03 Our Evidence"}])"));

  const Json saved = call_ok(cmd, "get_saved_semantic_plan", {{"caseId", "c1"}});
  EXPECT_EQ(saved["plan"], proposed["plan"]);
  EXPECT_EQ(saved["instruction"], "按类型");
  EXPECT_EQ(call_ok(cmd, "get_saved_semantic_plan", {{"caseId", "c2"}}), Json::parse(R"({"plan":null})"));

  // A copy is edited, so the plan as it was proposed stays at hand for the last comparison.
  Json items = saved["plan"]["items"];
  for (auto& item : items)
    if (item["doc_id"] == "d2") item["canonical_title"] = "民事起诉状";
  const Json applied = call_ok(cmd, "apply_semantic_organization", {{"req", {{"case_id", "c1"}, {"items", items}}}});
  EXPECT_EQ(applied["renamed"], Json::parse(R"([{"doc_id":"d2","old_title":"","new_title":"民事起诉状"}])"));
  // The edited title and the folder keys have reached the documents. Nothing was said about
  // locking, so pinning the standard folder is the default; the empty text after the last colon
  // shows that neither document joined a version group.
  EXPECT_EQ(v.value("SELECT group_concat(id || ':' || doc_title || ':' || pinned_folder_key || ':' || semantic_group, ' ') "
                    "FROM (SELECT * FROM documents WHERE case_id = 'c1' ORDER BY id)"),
            "d1:扫描件:03: d2:民事起诉状:02:");
  EXPECT_EQ(filing_of(cmd, "c1"), "d1:03 d2:02 ") << "the filing proposal keeps the pinned folders, no versions";

  // The plan's items exported unchanged land in the scheme's folders.
  testsupport::TempDir out;
  // The plan was proposed in English, and the exported directories bear those display names, not
  // the bare keys 02 and 03.
  const Json exported = call_ok(cmd, "export_semantic_folders",
                                {{"req", {{"case_id", "c1"}, {"target_dir", out.path().string()},
                                          {"custom_folders", Json::array()}, {"items", items}}}});
  EXPECT_EQ(exported["exported_docs"], 2) << exported.dump();
  for (const char* folder : {"02 Pleadings", "03 Our Evidence"})
    EXPECT_FALSE(fs::is_empty(out.path() / folder)) << folder;

  // Custom folders are kept with the saved plan, not in the documents.
  items[0]["custom_folder"] = "庭前准备";
  call_ok(cmd, "apply_semantic_organization",
          {{"req", {{"case_id", "c1"}, {"items", items}, {"use_custom_folders", true}, {"apply_renames", false}}}});
  const Json kept = call_ok(cmd, "get_saved_semantic_plan", {{"caseId", "c1"}});
  // A custom folder uses its name as its key too, and gathers the ids of the documents that were
  // put in it.
  EXPECT_EQ(kept["custom_folders"],
            (Json{{{"key", "庭前准备"}, {"name", "庭前准备"}, {"doc_ids", {items[0]["doc_id"]}}}}));
  // Two applies with edited items have run by now, one with a new title and one with a custom
  // folder, yet the stored plan is still the proposed one: applying does not write the items back
  // into it.
  EXPECT_EQ(kept["plan"], proposed["plan"]);
}

// The first item is valid and would rename d1, so the snapshot shows that a fault in the second
// item holds back the first one as well.
TEST(OrganizeEngine, BadSemanticItemsRefuseTheWholeApply) {
  struct Case {
    Json item;
    std::string message;
  };
  // Faults in an item's form are reported by position counted from 1, and the tested item comes
  // second, hence 第 2 条. Faults about a document or a folder name its id or key instead. x1 is a
  // real document of another case, which refuses the apply; a deleted document is treated
  // differently further down.
  const Case cases[] = {
      {{{"doc_id", "x1"}, {"folder_key", "13"}}, "文书 x1 不是本案的文书"},
      {{{"doc_id", "d1"}, {"folder_key", "13"}}, "文书 d1 在方案中出现了两次"},
      {{{"doc_id", "d2"}, {"version_of", "x1"}}, "文书 x1 不是本案的文书"},
      {{{"doc_id", "d2"}, {"version_of", "d2"}}, "文书 d2 不能是它自己的版本"},
      {{{"doc_id", "d2"}, {"folder_key", "99"}}, "99 不是归档方案中的文件夹"},
      {{{"doc_id", "d2"}, {"summary", 7}}, "第 2 条的 summary 必须是文本"},
      {{{"doc_id", "d2"}, {"order", "1"}}, "第 2 条的 order 必须是整数"},
      {{{"folder_key", "02"}}, "第 2 条未指明文书"},
  };
  for (const auto& c : cases) {
    Vault v;
    Commands cmd(v.root(), v.db());
    const std::string before = v.snapshot();
    const Json items = {{{"doc_id", "d1"}, {"folder_key", "03"}, {"canonical_title", "新"}}, c.item};
    const std::string got = text_of(cmd.call("apply_semantic_organization", {{"req", {{"case_id", "c1"}, {"items", items}}}}));
    EXPECT_EQ(got, "应用语义整理失败: " + c.message);
    EXPECT_EQ(v.snapshot(), before) << c.message;
  }
  Vault v;
  Commands cmd(v.root(), v.db());
  // Neither link is wrong alone, since both documents belong to the case and neither names itself.
  // The fault shows only when the links are followed: d1 to d2 and back to d1.
  const Json cycle = {{{"doc_id", "d1"}, {"version_of", "d2"}}, {{"doc_id", "d2"}, {"version_of", "d1"}}};
  const std::string got = text_of(cmd.call("apply_semantic_organization", {{"req", {{"case_id", "c1"}, {"items", cycle}}}}));
  EXPECT_EQ(got, "应用语义整理失败: 文书 d1 的版本关系构成循环");
}

// A saved plan named a document that a later import replaced or the user
// deleted: the apply failed whole with "ValueError: semantic-organize-apply:
// document … is not a document of this case".
TEST(OrganizeEngine, SavedPlanEntryOfAGoneDocumentFailedTheWholeApply) {
  Vault v;
  v.exec("INSERT INTO documents (id, case_id, doc_title, created_at) VALUES ('d3', 'c1', '旧版', '2024-01-03')");
  Commands cmd(v.root(), v.db());
  // The items are made while d3 still exists and sent after it is deleted, as with a saved plan
  // that has grown old. d3 appears in two roles, as an entry of its own and as the target of d2's
  // version link, and each role has its own outcome.
  const Json items = {{{"doc_id", "d1"}, {"folder_key", "03"}, {"canonical_title", "借条"}},
                      {{"doc_id", "d3"}, {"folder_key", "03"}, {"canonical_title", "旧版合同"}},
                      {{"doc_id", "d2"}, {"folder_key", "02"}, {"version_of", "d3"}}};
  ASSERT_TRUE(cmd.call("delete_document", {{"docId", "d3"}}));

  const Json applied = call_ok(cmd, "apply_semantic_organization", {{"req", {{"case_id", "c1"}, {"items", items}}}});
  // Two of the three items are applied. The entry of d3 is skipped and listed in left_out, while
  // d2 is still filed under 02 and loses just its version link. The message tells the user about
  // both.
  EXPECT_EQ(applied["updated"], 2);
  EXPECT_EQ(applied["left_out"], Json::parse(R"(["d3"])"));
  EXPECT_EQ(applied["message"],
            "方案中 1 份文书已不在本案中（已删除或已被重新导入替换），已跳过: d3；"
            "1 份文书的版本关系指向已不在本案中的文书，已按无版本处理: d2");
  // d2 ends with an empty relation kind and an empty target, so no half of the link to d3 is
  // stored. Its title stays empty because its item gave none.
  EXPECT_EQ(v.value("SELECT group_concat(id || ':' || doc_title || ':' || pinned_folder_key || ':' || "
                    "semantic_rel_kind || semantic_rel_target_id, ' ') FROM (SELECT * FROM documents "
                    "WHERE case_id = 'c1' ORDER BY id)"),
            "d1:借条:03: d2::02:");

  // With no entry left out the list is empty and the message is null, so a caller can tell a
  // complete apply from a partial one.
  const Json all_current = call_ok(cmd, "apply_semantic_organization",
                                   {{"req", {{"case_id", "c1"}, {"items", {items[0]}}}}});
  EXPECT_EQ(all_current["left_out"], Json::array());
  EXPECT_EQ(all_current["message"], nullptr);
}

// Keeps the document the same and varies the request, to show which choices decide the folder of a
// piece of evidence.
TEST(OrganizeEngine, SemanticFoldersFollowSideAndMinimalScheme) {
  struct Case {
    Json choices;
    std::string d1;  // folder of the catalog document that the defendant submitted
  };
  // The defendant's document counts as the other side's evidence when no side is given, and as our
  // own once the side is 被告. The minimal scheme puts it in 13 with the rest. Language changes the
  // name but not the number, and the unknown "xx" gives the Chinese names.
  const Case cases[] = {
      {Json::object(), "04 对方证据"},
      {{{"side", "被告"}}, "03 我方证据"},
      {{{"minimal", true}}, "13 其他材料"},
      {{{"lang", "ja"}, {"side", "被告"}}, "03 当方証拠"},
      {{{"lang", "xx"}, {"side", "被告"}}, "03 我方证据"},
  };
  Vault v;
  v.exec("UPDATE documents SET submitting_party = '被告' WHERE id = 'd1'");
  Commands cmd(v.root(), v.db());
  for (const auto& c : cases) {
    Json req = {{"case_id", "c1"}, {"mode", "rules"}};
    req.update(c.choices);
    const Json plan = call_ok(cmd, "propose_semantic_organization", {{"req", req}})["plan"];
    for (const auto& item : plan["items"]) {
      if (item["doc_id"] == "d1") {
        EXPECT_EQ(item["folder"], c.d1) << c.choices.dump();
      }
    }
  }
  // The pin 09 wins over the folder the rules gave before. Items are ordered by folder here, so d2
  // in 02 comes first and d1 second.
  v.exec("UPDATE documents SET pinned_folder_key = '09' WHERE id = 'd1'");
  const Json plan = call_ok(cmd, "propose_semantic_organization", {{"req", {{"case_id", "c1"}, {"mode", "rules"}}}})["plan"];
  EXPECT_EQ(plan["items"][0]["doc_id"], "d2");
  EXPECT_EQ(plan["items"][1]["folder"], "09 往来函件") << "a pinned folder stays";
}

// k1 and k2 are the same loan contract with one character of the loan term changed, 一年 against 二年,
// and k3 is a lease in the same folder. Likeness of text, not a shared folder, must be what makes
// a version.
TEST(OrganizeEngine, NearlyEqualTextsOfOneFolderAreVersions) {
  Vault v;
  v.exec("INSERT INTO documents (id, case_id, doc_title, created_at) VALUES ('k1', 'c1', '借款合同', '2024-02-01'),"
         "('k2', 'c1', '借款合同（修订）', '2024-02-02'), ('k3', 'c1', '租赁合同', '2024-02-03');"
         "INSERT INTO blocks (id, case_id, doc_id, block_index, content_text) VALUES "
         "('kb1', 'c1', 'k1', 0, '借款合同 甲方张三 乙方李四 借款金额人民币五万元整 借款期限一年 年利率百分之六 双方签字盖章后生效'),"
         "('kb2', 'c1', 'k2', 0, '借款合同 甲方张三 乙方李四 借款金额人民币五万元整 借款期限二年 年利率百分之六 双方签字盖章后生效'),"
         "('kb3', 'c1', 'k3', 0, '租赁合同 出租人王五 承租人赵六 租金每月三千元 租期三年 押金一个月 双方签字后生效');");
  Commands cmd(v.root(), v.db());
  const Json plan = call_ok(cmd, "propose_semantic_organization", {{"req", {{"case_id", "c1"}, {"mode", "rules"}}}})["plan"];
  std::map<std::string, Json> version_of;
  // A document that is no version carries null here, not an empty text. The earlier k1 is the base
  // and k2 points to it.
  for (const auto& item : plan["items"]) version_of[item["doc_id"]] = item["version_of"];
  EXPECT_EQ(version_of["k2"], "k1");
  EXPECT_EQ(version_of["k1"], nullptr);
  EXPECT_EQ(version_of["k3"], nullptr) << "another contract is no version";
  call_ok(cmd, "apply_semantic_organization",
          {{"req", {{"case_id", "c1"}, {"items", plan["items"]}, {"apply_renames", false}, {"lock_standard_folders", false}}}});
  // Both k1 and k2 carry the group k1, but just k2 has a relation, since the base is a version of
  // nothing. The empty brackets show that lock_standard_folders set to false leaves the folders
  // unpinned.
  EXPECT_EQ(v.value("SELECT group_concat(id || ' ' || semantic_rel_kind || '>' || semantic_rel_target_id || ' [' || "
                    "pinned_folder_key || '] ' || semantic_group, ' ; ') FROM (SELECT * FROM documents "
                    "WHERE id LIKE 'k%' ORDER BY id)"),
            "k1 > [] k1 ; k2 version>k1 [] k1 ; k3 > [] ");
  // Without pins the filing proposal decides for itself: d1 and d2 fall into 13, while the round
  // trip above had them in 03 and 02 through their pins. The version group comes from the relation
  // stored by the apply.
  EXPECT_EQ(filing_of(cmd, "c1"), "d1:13 d2:13 k1:03 k2:03 k3:03 versions k1") << "one version group of the filing";
}

TEST(OrganizeEngine, RulesProposalByDocumentAndItsLimits) {
  struct Case {
    Json req;
    std::string groups;  // title/type:pages of each group
  };
  // By default a group is a whole document: d1 keeps its title and is typed by its catalog page,
  // and the untitled d2 is named after its content. x1 belongs to another case and is left out
  // without an error. An empty doc_ids means no documents, which differs from leaving the key out.
  // A page split gives d1 three groups.
  const Case cases[] = {
      {{{"case_id", "c1"}, {"mode", "rules"}}, "扫描件/catalog:p1,p2,p3 起诉状/complaint:p4 "},
      {{{"case_id", "c1"}, {"mode", "rules"}, {"doc_ids", {"d2", "x1"}}}, "起诉状/complaint:p4 "},
      {{{"case_id", "c1"}, {"mode", "rules"}, {"doc_ids", Json::array()}}, ""},
      {{{"case_id", "c1"}, {"mode", "rules"}, {"split_granularity", "page"}, {"doc_ids", {"d1"}}},
       "证据目录/catalog:p1 借条/iou:p2 银行流水/bank_record:p3 "},
  };
  Vault v;
  Commands cmd(v.root(), v.db());
  for (const auto& c : cases) {
    const Json proposal = call_ok(cmd, "propose_dossier_organization", {{"req", c.req}});
    std::string got;
    for (const auto& g : proposal["groups"]) {
      got += g["title"].get<std::string>() + "/" + g["doc_type"].get<std::string>() + ":";
      for (const auto& p : g["page_ids"]) got += p.get<std::string>() + (p == g["page_ids"].back() ? "" : ",");
      got += " ";
      EXPECT_EQ(g["source"], "rules");
    }
    EXPECT_EQ(got, c.groups) << c.req.dump();
    EXPECT_EQ(proposal["catalogs"], Json::array()) << "no catalog without use_catalog";
  }
  // The mode is not a known one either, yet the message must name the missing case, so the case
  // has to be looked up before the mode is turned down.
  const std::string unknown = text_of(cmd.call("propose_dossier_organization", {{"req", {{"case_id", "c404"}, {"mode", "x"}}}}));
  EXPECT_TRUE(unknown.starts_with("生成整理方案失败: ")) << unknown;
  EXPECT_NE(unknown.find("case not found: c404"), std::string::npos) << unknown;
}

TEST(OrganizeEngine, ModelGroupsKeepOnlyThisCasesPagesEachOnce) {
  Vault v;
  testsupport::FakeHttpServer server;
  // The answer is made untidy in several ways: it sits inside a Markdown code fence, names a page
  // of another case, repeats p2, holds a number among the page ids, and leaves type and confidence
  // out of the second group.
  server.reply("POST", "/v1/chat/completions", 200,
               completion("```json\n{\"groups\": [{\"title\": \"借条\", \"doc_type\": \"iou\", \"confidence\": 0.95, "
                          "\"page_ids\": [\"p2\", \"q1\", \"p2\"]}, {\"title\": \"目录\", \"page_ids\": [\"p1\", 7]}]}\n```"));
  Commands cmd(v.root(), v.db(), testsupport::ScriptedEngine::python(), dlvtest::drafting_settings(server.url() + "/v1"));
  const Json proposal = call_ok(cmd, "propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}}}});
  std::vector<std::string> seen;
  for (const auto& g : proposal["groups"])
    seen.push_back(g["source"].get<std::string>() + ":" + g["page_ids"].dump());
  // p2 and p1 survive from the model's groups. p3 and p4, which it did not mention, are added by
  // the rules, so no page of the case is lost from the proposal.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(model:["p2"])", R"(model:["p1"])", R"(rules:["p3"])", R"(rules:["p4"])"}));
  // Dropped entries are listed in the order they are met, and the number 7 comes back as text.
  EXPECT_EQ(proposal["dropped_pages"], Json::parse(R"(["q1","p2","7"])"));
  EXPECT_EQ(proposal["total_tokens"], 42);
  ASSERT_EQ(server.count("/v1/chat/completions"), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(server.requests()[0].body.find("外案材料"), std::string::npos) << "another case's text is never sent";
}

// One refusal is tried against both proposals: in mode "llm" it is the command's error, in "auto"
// it becomes the reason for a fallback. Then the endpoint starts to answer and the same commands
// object gets a model plan.
TEST(OrganizeEngine, ModelFailuresFailLlmAndFallBackInAuto) {
  Vault v;
  testsupport::FakeHttpServer server;
  server.reply("POST", "/v1/chat/completions", 401, R"({"error":{"code":"invalid_api_key"}})");
  Commands cmd(v.root(), v.db(), testsupport::ScriptedEngine::python(), dlvtest::drafting_settings(server.url() + "/v1"));
  const std::string refused = "refused the API key (HTTP 401)";

  const std::string dossier = text_of(cmd.call("propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}}}}));
  EXPECT_TRUE(dossier.starts_with("生成整理方案失败: ")) << dossier;
  EXPECT_NE(dossier.find(refused), std::string::npos) << dossier;

  const std::string semantic = text_of(cmd.call("propose_semantic_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}}}}));
  EXPECT_TRUE(semantic.starts_with("文件语义理解分析失败: ")) << semantic;
  EXPECT_NE(semantic.find(refused), std::string::npos) << semantic;
  EXPECT_EQ(v.value("SELECT count(*) FROM case_semantic_plans"), "0") << "a failed proposal keeps no plan";

  // No mode is sent, and requested_mode shows that this means "auto". The result says both what
  // was asked for and what was done, and the plan made by the rules is stored under the mode that
  // really produced it.
  const Json fallback = call_ok(cmd, "propose_semantic_organization", {{"req", {{"case_id", "c1"}}}});
  EXPECT_EQ(fallback["mode"], "rules");
  EXPECT_EQ(fallback["requested_mode"], "auto");
  EXPECT_NE(fallback["fallback"]["reason"].get<std::string>().find(refused), std::string::npos) << fallback.dump();
  EXPECT_EQ(fallback["plan"]["items"].size(), 2u);
  EXPECT_EQ(v.value("SELECT mode FROM case_semantic_plans WHERE case_id = 'c1'"), "rules");
  // The key went out with the requests, so the error texts and the fallback reason are searched to
  // make sure that none of them repeats it to the user.
  for (const std::string& text : {dossier, semantic, fallback.dump()}) EXPECT_EQ(text.find(kKey), std::string::npos);

  // A model answer: known documents only, each once; the rest by rules.
  server.reply("POST", "/v1/chat/completions", 200,
               completion(R"({"items": [{"doc_id": "d2", "folder_key": "05", "summary": "起诉", )"
                          R"("canonical_title": "起诉状"}, {"doc_id": "x1", "folder_key": "13"}, )"
                          R"({"doc_id": "d2", "folder_key": "13"}, {"doc_id": "d1", "folder_key": "03_evidence"}]})"));
  const Json model = call_ok(cmd, "propose_semantic_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}}}});
  EXPECT_EQ(model["mode"], "llm");
  std::map<std::string, std::string> got;
  for (const auto& item : model["plan"]["items"])
    got[item["doc_id"]] = item["source"].get<std::string>() + ":" + item["folder_key"].get<std::string>();
  // d2 is answered twice and the first answer, 05, stands; x1 is dropped. "03_evidence" is not a
  // key of the scheme, so d1 falls back to the rules' 03 but is still marked as coming from the
  // model.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"d1", "model:03"}, {"d2", "model:05"}}))
      << "a folder key outside the scheme keeps the rules' folder";
}

// The time-out path, run by the engine itself with its call limits cut
// short: the model never finishes its answer, "auto" falls back to rules.
TEST(OrganizeEngine, ModelTimeOutFallsBackToRulesInAuto) {
  Vault v;
  testsupport::FakeHttpServer server;
  server.route("POST", "/v1/chat/completions", [](const testsupport::FakeRequest&) {
    testsupport::FakeResponse r(200, completion(R"({"items": []})"));
    // One byte every 2.5 seconds against a limit of one second: the server does respond, but the
    // answer can't be complete in time.
    r.pace_bytes = 1;
    r.pace_delay = std::chrono::milliseconds(2500);
    return r;
  });
  const Json config = {{"mode", "auto"}, {"lang", "zh"},
                       {"vlm", {{"provider", "openai_compatible"}, {"model", "chat-llm"},
                                {"base_url", server.url() + "/v1"}, {"api_key", kKey}}},
                       {"options", {{"thinking", "disabled"}}}};
  // The engine is started directly and not through Commands, because its limits are module
  // variables and must be changed inside the same Python process before its command line runs.
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  // With -c, sys.argv[0] is "-c" itself, so the arguments added below start at index 1 and are
  // handed on as if the engine had been called normally. A single attempt keeps the test from
  // waiting through retries.
  cmd.arg("-c").arg("import sys\nimport core.filing.semantic_plan as s\ns.MODEL_TIMEOUT = 1\ns.MODEL_ATTEMPTS = 1\n"
                    "from core import cli\nsys.exit(cli.main(sys.argv[1:]))");
  const std::vector<std::string> args = {"--db", v.db().string(), "--vault-root", v.root().string(),
                                         "semantic-organize-propose", "--case-id", "c1", "--config-stdin"};
  for (const auto& a : args) cmd.arg(a);
  // Python run with -c looks for modules in the working directory first, so this is where "core"
  // is sought. The variable below keeps it from writing .pyc files there.
  cmd.dir(v.root());
  cmd.env("PYTHONDONTWRITEBYTECODE", "1");
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  // The settings, API key included, go in through standard input and so stay out of the argument
  // list. Standard output must hold nothing but the JSON answer, or the parse below fails; error
  // output is shown if the engine exits with a failure.
  auto out = proc_util::collect(*child, config.dump());
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  const Json answer = Json::parse(out->out);
  EXPECT_EQ(answer["mode"], "rules");
  EXPECT_NE(answer["fallback"]["reason"].get<std::string>().find("did not answer in time"), std::string::npos)
      << answer.dump();
  EXPECT_EQ(answer["plan"]["items"].size(), 2u);
}

}  // namespace
