// The case tools against the real engine on a small fixture vault: the
// profile with its party refresh and stored graph, term correction, the
// party refresh that follows entity scope, and report export.
#include <gtest/gtest.h>

#include "analysis/analysis_fixture.h"
#include "proc_util/io.h"

namespace {

using namespace analysistest;

// 13 labelled parties: more than a document may name before it holds them back.
std::string many_parties() {
  // Numbers 1 to 13 give thirteen distinct names, 参考人1号 to 参考人13号, one labelled line each. The
  // text is spliced into an SQL string literal by the constructor below, so it must stay free of
  // single quotes.
  std::string text;
  for (int i = 1; i <= 13; ++i) text += "原告：参考人" + std::to_string(i) + "号。\n";
  return text;
}

// A data root with the real engine and a case c1 behind on its party rules.
class RealEngine {
 public:
  // The order matters: the engine goes into the root first, the folders must exist before the
  // database file is made in one of them, and the schema must exist before the rows go in.
  RealEngine() {
    install_engine(root());
    fs::create_directories(db().parent_path());
    fs::create_directories(folder());
    auto r = db::ensure_schema(db(), root());
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(r) << r.error();
    // Case c1 starts at party rules version 3 and c2 at 8, the number the profile test expects c1
    // to reach. The party names stand only in the block texts; entities_persons stays empty until
    // a command fills it or a test inserts rows. The other rows give each report kind something to
    // work on, including titles and summaries that begin with =, @, + and - for the CSV test.
    exec("INSERT INTO cases (id, name, practice_area, party_rules_version, source_dir) VALUES "
         "('c1', '借款纠纷案', 'civil', 3, '" + folder().string() + "'), ('c2', 'Other', 'general', 8, NULL);"
         "INSERT INTO documents (id, case_id, doc_title, created_at) VALUES "
         "('d1', 'c1', '起诉状', '2024-01-01'), ('d2', 'c1', '参考判决', '2024-01-02'), "
         "('d3', 'c1', '证人名单', '2024-01-03');"
         "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text, content_markdown) VALUES "
         "('b1', 'c1', 'd1', 'p1', 0, '原告：张三。\n被告：李四。\n案由：民间借贷纠纷。', '**被告：李四**'),"
         "('b2', 'c1', 'd1', 'p1', 1, '北京市朝阳区人民法院 审判长：周八 适用简易程序。华信律师事务所代理。', NULL),"
         "('b3', 'c1', 'd2', 'p2', 0, '" + many_parties() + "', NULL),"
         "('b4', 'c1', 'd3', 'p3', 0, '第三人：王五。\n证人：赵六。\n证人：孙七。', NULL);"
         "INSERT INTO entities_events (id, case_id, doc_id, event_date_sort, event_title, involved_persons) VALUES "
         "('e1', 'c1', 'd1', '2023-05-06', '李四借款', '张三,李四');"
         "INSERT INTO entities_stamps (id, case_id, doc_id, entity_name, overlapping_text) VALUES "
         "('s1', 'c1', 'd1', '李四', '李四签章');"
         "INSERT INTO entities_finance (id, case_id, doc_id, trans_date, amount_cents, currency, summary) VALUES "
         "('f1', 'c1', 'd1', '2023-05-06', 5000000, 'CNY', '借款'), ('f2', 'c1', 'd1', '2023-06-01', -1250, 'CNY', "
         "'-退款');"
         "INSERT INTO case_anomalies (id, case_id, anomaly_type, severity, title, description) VALUES "
         "('a1', 'c1', 'amount_mismatch', 'high', '=HYPERLINK(\"http://x\")', '@金额不一致'),"
         "('a2', 'c1', 'date_conflict', 'low', '+日期冲突', '日期');"
         "INSERT INTO pending_verifications (id, case_id, doc_id, prompt_message) VALUES ('pv1', 'c1', 'd1', '核对签名');");
  }
  fs::path root() const { return dir_.path(); }
  fs::path db() const { return root() / "out" / "vault" / "tessorin.db"; }
  fs::path folder() const { return root() / "case folder"; }
  void exec(const std::string& sql) const { exec_sql(db(), sql); }
  // The result is text even for counts, which is why the tests compare with "13" or "0" and not
  // with numbers.
  std::string value(const std::string& sql) const { return sql_value(db(), sql); }
  // The inner query sorts the names before they are joined, so the expected strings below list
  // them in code point order: 孙 (U+5B59), 张, 李, 王, 赵 (U+8D75).
  std::string persons() const {
    return value("SELECT group_concat(name, ',') FROM (SELECT name FROM entities_persons WHERE case_id = 'c1' "
                 "ORDER BY name)");
  }
  // Runs Python in the data root (the engine importable) and reads its output as JSON.
  Json python(const std::string& code, const std::vector<std::string>& args = {}) const {
    proc_util::Command cmd(testsupport::ScriptedEngine::python());
    // The import line goes before the snippet, so snippets use json and sys without importing
    // them. With -c, sys.argv[0] is "-c" itself and the first of args is sys.argv[1].
    cmd.arg("-c").arg("import json, sys\n" + code);
    for (const auto& a : args) cmd.arg(a);
    // Python run with -c searches its working directory for modules, so starting in the root is
    // what makes the engine's core package importable.
    cmd.dir(root());
    // Keeps the snippets from leaving __pycache__ folders in the engine's tree.
    cmd.env("PYTHONDONTWRITEBYTECODE", "1");
    cmd.out = cmd.err = proc_util::Stdio::Pipe;
    auto child = proc_util::spawn(cmd);
    EXPECT_TRUE(child) << child.error();
    auto out = proc_util::collect(*child, "");
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    // A snippet must print exactly one JSON document, hence the print('{}') in one that has
    // nothing to report. A failed run yields a null Json, after the expectation above has already
    // shown its stderr.
    return out && out->status.success() ? Json::parse(out->out) : Json();
  }
  Commands commands() const { return Commands(root(), db()); }

 private:
  // The engine, the vault and the case folder lie below this folder, and the paths above are
  // derived from it, so a test with its own RealEngine starts from the same rows.
  testsupport::TempDir dir_;
};

// The steps build on one another: the first request brings the parties up to date, the second must
// leave them alone, then a graph is stored, outdated by a new event and finally removed with its
// case.
TEST(RealCaseProfile, RefreshesOnceReadsTheRulesAndTellsAStaleGraph) {
  RealEngine e;
  auto cmd = e.commands();
  auto first = cmd.call("get_case_profile", {{"caseId", "c1"}});
  ASSERT_TRUE(first) << first.error();
  Json p = Json(*first);
  EXPECT_EQ(e.value("SELECT party_rules_version FROM cases WHERE id = 'c1'"), "8") << "refreshed first";
  // The five names come from d1 (张三, 李四) and d3 (王五, 赵六, 孙七). The judge 周八 in b2 is not taken for
  // a party, and d2 adds none of its names.
  EXPECT_EQ(e.persons(), "孙七,张三,李四,王五,赵六") << "the reference document holds its 13 parties back";
  EXPECT_EQ(e.value("SELECT pending_entity_count FROM documents WHERE id = 'd2'"), "13");
  const Json& profile = p["profile"];
  EXPECT_EQ(profile["practice_area"], "civil");
  EXPECT_EQ(profile["practice_area_inferred"], "civil");
  EXPECT_EQ(profile["cause_of_action"], "民间借贷纠纷");
  EXPECT_EQ(profile["court_name"], "北京市朝阳区人民法院");
  // Taken from "审判长：周八" in block b2: the label becomes the role and the text after it the name.
  EXPECT_EQ(profile["judges"], Json::parse(R"([{"name": "周八", "role": "审判长"}])"));
  EXPECT_EQ(profile["trial_system"], "简易程序");
  EXPECT_EQ(profile["locations"][0]["category"], "court");
  EXPECT_TRUE(profile["agent_firms"].contains("华信律师事务所"));
  // The sum is signed, so the refund f2 lowers it: 5000000 - 1250 = 4998750 cents.
  EXPECT_EQ(profile["domain_fields"]["finance_total_cents"], 5000000 - 1250);
  EXPECT_TRUE(p["readiness"].is_object());
  EXPECT_EQ(p["graph"]["status"], "missing");
  EXPECT_EQ(p["graph"]["ready"], false);
  // A graph that was never stored is missing, not stale; staleness needs a stored graph to compare
  // with.
  EXPECT_EQ(p["is_stale"], false);

  // A second request runs no refresh: a refresh would remove this person,
  // whom only the holding document names.
  e.exec("INSERT INTO entities_persons (id, case_id, name) VALUES ('px', 'c1', '参考人1号')");
  ASSERT_TRUE(cmd.call("get_case_profile", {{"caseId", "c1"}}));
  EXPECT_EQ(e.value("SELECT count(*) FROM entities_persons WHERE id = 'px'"), "1");

  // The graph is saved through the engine's own store, inside a write transaction, and not by a
  // plain INSERT, so the row is one that the profile command can read back and judge for
  // staleness.
  e.python("from core.basics import vault\n"
           "from core.case_rules import case_graph_store\n"
           "c = vault.open_vault(sys.argv[1])\n"
           "with vault.write_transaction(c): case_graph_store.save(c, 'c1', {'nodes': [{'id': 'n1'}], 'edges': []})\n"
           "print('{}')",
           {e.db().string()});
  Json stored = Json(*cmd.call("get_case_profile", {{"caseId", "c1"}}));
  EXPECT_EQ(stored["graph"]["status"], "ready");
  EXPECT_EQ(stored["graph"]["nodes"], Json::parse(R"([{"id": "n1"}])"));
  EXPECT_EQ(stored["is_stale"], false);
  // Nothing touches the stored graph here. One new event in the case is enough for the next
  // profile to call it stale.
  e.exec("INSERT INTO entities_events (id, case_id, event_title) VALUES ('e2', 'c1', '新事件')");
  EXPECT_EQ(Json(*cmd.call("get_case_profile", {{"caseId", "c1"}}))["is_stale"], true);
  e.exec("DELETE FROM cases WHERE id = 'c1'");
  EXPECT_EQ(e.value("SELECT count(*) FROM case_graphs"), "0") << "the graph goes with its case";
  // This has to come last, since c1 is gone from here on. The error is the command's Chinese
  // prefix followed by the Python exception's type and message.
  EXPECT_EQ(text_of(cmd.call("get_case_profile", {{"caseId", "c1"}})), "读取案件档案要素失败: LookupError: case not found: c1");
}

TEST(RealTermCorrection, CountsEveryKindAndTheIndexFindsOnlyTheNewText) {
  RealEngine e;
  // The persons are inserted by hand with the case marked as current. 李斯 exists already, with an
  // empty role, so correcting 李四 to 李斯 makes two persons of one name that have to be merged.
  e.exec("UPDATE cases SET party_rules_version = 8;"
         "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p1', 'c1', '李四', 'defendant'),"
         "('p2', 'c1', '李斯', ''), ('p3', 'c1', '张三', 'plaintiff')");
  auto cmd = e.commands();
  auto r = cmd.call("correct_case_term", {{"req", {{"case_id", "c1"}, {"wrong_text", "李四"}, {"correct_text", "李斯"}}}});
  ASSERT_TRUE(r) << r.error();
  // The counts are rows, not replacements: b1 holds the name in its text and its markdown, e1 in
  // its title and its persons, s1 in both its columns, yet each counts once.
  EXPECT_EQ(Json(*r), Json::parse(R"({"case_id": "c1", "wrong_text": "李四", "correct_text": "李斯",
      "blocks_updated": 1, "persons_updated": 1, "events_updated": 1, "stamps_updated": 1})"));
  // The inner double quotes make the search one phrase, so the words must stand together in that
  // order and not merely occur somewhere in the block.
  auto fts = [&](const std::string& phrase) {
    return e.value("SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH '\"" + phrase + "\"'");
  };
  EXPECT_EQ(fts("被告：李斯"), "1");
  // Looking for the old phrase as well shows that its index entry was removed and not just joined
  // by a new one.
  EXPECT_EQ(fts("被告：李四"), "0");
  EXPECT_EQ(e.value("SELECT content_markdown FROM blocks WHERE id = 'b1'"), "**被告：李斯**");
  EXPECT_EQ(e.value("SELECT event_title || '|' || involved_persons FROM entities_events"), "李斯借款|张三,李斯");
  EXPECT_EQ(e.value("SELECT entity_name || '|' || overlapping_text FROM entities_stamps"), "李斯|李斯签章");
  // If both persons had remained, the result would list two entries. The single one keeps the role
  // defendant from 李四, as the 李斯 already there had none.
  EXPECT_EQ(e.value("SELECT group_concat(name || ':' || person_role) FROM entities_persons WHERE name = '李斯'"),
            "李斯:defendant") << "the corrected person merged with the one of the same name";

  // Here req is a positional array of case id, wrong text and correct text, where the call above
  // used named fields. The field want holds either the JSON of a success or the whole error text.
  struct Case { Json req; std::string want; };
  // In the first case the wrong and the correct text are equal: it succeeds with zero counts,
  // although 李斯 now occurs in several rows. An empty wrong text and an unknown case are errors.
  const Case cases[] = {
      {{"c1", "李斯", "李斯"},
       R"({"case_id":"c1","wrong_text":"李斯","correct_text":"李斯","blocks_updated":0,"persons_updated":0,)"
       R"("events_updated":0,"stamps_updated":0})"},
      {{"c1", "", "x"}, "执行全局纠错失败: ValueError: correct-term: wrong_text is empty"},
      {{"c404", "a", "b"}, "执行全局纠错失败: LookupError: case not found: c404"},
  };
  for (const auto& c : cases) {
    auto got = cmd.call("correct_case_term", {{"req", c.req}});
    // An unexpected success cannot pass unnoticed: the error text in want is not JSON, so parsing
    // it fails the test.
    if (got) EXPECT_EQ(Json(*got), Json::parse(c.want));
    else EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_EQ(fts("被告：李斯"), "1") << "nothing else changed";
  EXPECT_EQ(e.value("SELECT content_text FROM blocks WHERE id = 'b1'"), "原告：张三。\n被告：李斯。\n案由：民间借贷纠纷。");
}

TEST(RealEntityScope, PartiesFollowTheScopeOfTheirDocuments) {
  RealEngine e;
  auto cmd = e.commands();
  // Each call names one document and expects one updated row, also when the status may already be
  // the one asked for. ASSERT_TRUE leaves only this lambda, not the test around it.
  auto scope = [&](const std::string& doc, const std::string& status) {
    auto r = cmd.call("set_document_entity_scope", {{"caseId", "c1"}, {"docIds", {doc}}, {"status", status}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(util::dump_compact(*r), R"({"updated":1})");
  };
  // The persons table is empty up to here, so this call also shows that setting a scope fills in
  // the parties.
  scope("d1", "auto");
  EXPECT_EQ(e.persons(), "孙七,张三,李四,王五,赵六");
  // The lawyer locks one party of the witness list and marks another as the client.
  e.exec("UPDATE entities_persons SET role_locked = 1 WHERE name = '赵六';"
         "UPDATE entities_persons SET is_our_client = 1 WHERE name = '孙七'");
  // An empty persons field stands for the step that lets the thirteen 参考人 in; there the loop
  // counts those names and does not compare the whole list. pending_d2 is text because value()
  // returns text.
  struct Step { const char* doc; const char* status; std::string persons; std::string pending_d2; };
  // The steps run in order on the same vault. Excluding d3 removes 王五 but keeps 赵六, who is locked,
  // and 孙七, who is marked as the client, though only d3 names them. Approving d2 admits its 13
  // parties and leaves 0 pending; setting it back to auto takes them out and holds 13 again. 王五
  // returns once d3 is auto.
  const Step steps[] = {
      {"d3", "excluded", "孙七,张三,李四,赵六", "13"},
      {"d2", "approved", "", "0"},
      {"d2", "auto", "孙七,张三,李四,赵六", "13"},
      {"d3", "auto", "孙七,张三,李四,王五,赵六", "13"},
  };
  for (const auto& s : steps) {
    scope(s.doc, s.status);
    if (s.persons.empty()) EXPECT_EQ(e.value("SELECT count(*) FROM entities_persons WHERE name LIKE '参考人%'"), "13");
    else EXPECT_EQ(e.persons(), s.persons) << s.doc << " " << s.status;
    EXPECT_EQ(e.value("SELECT pending_entity_count FROM documents WHERE id = 'd2'"), s.pending_d2) << s.status;
  }
  // The preview can be read here because the steps end with d2 back on auto, its parties held. It
  // is a JSON array of names that begins with the first one in the text.
  auto preview = Json::parse(e.value("SELECT pending_entity_preview FROM documents WHERE id = 'd2'"));
  EXPECT_EQ(preview.size(), 13u);
  EXPECT_EQ(preview[0], "参考人1号");
}

// The text of a written file: DOCX paragraphs and table cells read back.
Json docx_text(const RealEngine& e, const fs::path& file) {
  // In python-docx a document's paragraphs leave out the text inside tables, so the tables are
  // read separately, as table, row and cell. json.dumps escapes non-ASCII characters by default,
  // so the output does not depend on the console's encoding.
  return e.python("import docx\nd = docx.Document(sys.argv[1])\n"
                  "print(json.dumps({'paragraphs': [p.text for p in d.paragraphs],"
                  " 'tables': [[[c.text for c in r.cells] for r in t.rows] for t in d.tables]}))",
                  {file.string()});
}

TEST(RealReportExport, EveryKindAndFormat) {
  RealEngine e;
  auto cmd = e.commands();
  // Each report kind with the number of sections it must have, which is checked against the
  // command's answer and, for docx, against the file itself.
  const std::pair<const char*, std::size_t> kinds[] = {{"dossier", 8},  {"evidence_catalog", 1}, {"timeline", 1},
                                                       {"finance", 1},  {"anomalies", 1},        {"pending", 1},
                                                       {"persons_stamps", 2}};
  for (const auto& [kind, sections] : kinds) {
    for (const char* format : {"docx", "md", "csv"}) {
      const fs::path out = e.root() / (std::string(kind) + "." + format);
      auto r = cmd.call("export_case_report", {{"req", {"c1", kind, format, out.string()}}});
      // The dossier is the one kind here that is refused as csv. Its refusal must leave no file
      // behind, and the continue skips the checks that need one.
      if (std::string(kind) == "dossier" && std::string(format) == "csv") {
        EXPECT_EQ(text_of(r), "导出失败: export: format 'csv' is not offered for dossier");
        EXPECT_FALSE(fs::exists(out));
        continue;
      }
      ASSERT_TRUE(r) << kind << " " << format << ": " << r.error();
      const Json got = Json(*r);
      EXPECT_EQ(got["output_path"], out.string());
      EXPECT_EQ(got["report"], kind);
      EXPECT_EQ(got["size_bytes"], fs::file_size(out)) << kind << format;
      EXPECT_EQ(got["section_count"], sections) << kind;
      const std::string text = testsupport::read_file(out);
      if (std::string(format) == "md") {
        EXPECT_TRUE(text.starts_with("# 借款纠纷案 ")) << text.substr(0, 40);
      } else if (std::string(format) == "csv") {
        // These three bytes are the UTF-8 byte order mark, by which spreadsheet programs such as
        // Excel recognise the encoding; without it Chinese text may be shown garbled.
        EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF")) << "a byte order mark";
      } else {
        const Json doc = docx_text(e, out);
        EXPECT_TRUE(doc["paragraphs"][0].get<std::string>().starts_with("借款纠纷案 ")) << doc.dump();
        // A section is written either as a table or, when it has no rows, as the paragraph （无）, so
        // the two together must equal the section count. Each comparison in the loop adds 0 or 1.
        std::size_t tables_and_empty = doc["tables"].size();
        for (const auto& p : doc["paragraphs"]) tables_and_empty += p == "（无）";
        EXPECT_EQ(tables_and_empty, sections) << kind;
      }
    }
  }
  // The rows as counted, and the tables as written.
  const Json anomalies = Json(*cmd.call("export_case_report", {{"req", {"c1", "anomalies", "docx", (e.root() / "a.docx").string()}}}));
  EXPECT_EQ(anomalies["row_count"], 2);
  const Json doc = docx_text(e, e.root() / "a.docx");
  // First table, second row, third cell: the title of anomaly a1. The text has no apostrophe in
  // front, unlike in the CSV export.
  EXPECT_EQ(doc["tables"][0][1][2], "=HYPERLINK(\"http://x\")") << "a Word table keeps the text as it is";
}

TEST(RealReportExport, CsvCellsThatLookLikeFormulasAreQuoted) {
  RealEngine e;
  auto cmd = e.commands();
  const fs::path a = e.root() / "a.csv", f = e.root() / "f.csv";
  ASSERT_TRUE(cmd.call("export_case_report", {{"req", {"c1", "anomalies", "csv", a.string()}}}));
  ASSERT_TRUE(cmd.call("export_case_report", {{"req", {"c1", "finance", "csv", f.string()}}}));
  const std::string anomalies = testsupport::read_file(a);
  // The cell gets a leading apostrophe so that a spreadsheet shows it as text, and its inner
  // double quotes are doubled as CSV requires. The raw string needs the delimiter q because the
  // text itself contains a closing parenthesis followed by a quote.
  EXPECT_NE(anomalies.find(R"q('=HYPERLINK(""http://x"")")q"), std::string::npos) << anomalies;
  EXPECT_NE(anomalies.find(",'@金额不一致,"), std::string::npos);
  EXPECT_NE(anomalies.find(",'+日期冲突,"), std::string::npos);
  const std::string finance = testsupport::read_file(f);
  // The -1250 cents of f2 are written as -12.50 without an apostrophe, so the column can still be
  // summed, while the summary -退款 beginning with the same sign gets one.
  EXPECT_NE(finance.find(",-12.50,CNY,'-退款,"), std::string::npos) << "an amount stays a number; text is quoted\n"
                                                                    << finance;
}

TEST(RealReportExport, FailedOrRefusedExportKeepsWhatWasThere) {
  RealEngine e;
  auto cmd = e.commands();
  // The file has a folder of its own, so that counting the entries there at the end reveals
  // anything a failed export left beside it.
  const fs::path old = e.root() / "keep" / "report.md";
  fs::create_directories(old.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are on file
  // before the first export runs.
  std::ofstream(old) << "OLD";
  struct Case { Json req; std::string want; };
  // The refusals cover the case, the kind, the format and the path. A relative path is refused,
  // and so are the database and its -wal file, which SQLite keeps beside it. The last case fails
  // on a folder that does not exist.
  const Case cases[] = {
      {{"c404", "timeline", "md", old.string()}, "导出失败: LookupError: case not found: c404"},
      {{"c1", "nonsense", "md", old.string()}, "导出失败: export: unknown report kind 'nonsense'; one of dossier, "
                                                "evidence_catalog, timeline, finance, anomalies, pending, persons_stamps"},
      {{"c1", "timeline", "pdf", old.string()}, "导出失败: export: format 'pdf' is not offered for timeline"},
      {{"c1", "timeline", "md", "keep/report.md"}, "导出失败: ValueError: the output path must be an absolute path"},
      {{"c1", "timeline", "md", e.db().string()}, "导出失败: ValueError: the output path is the vault database"},
      {{"c1", "timeline", "csv", e.db().string() + "-wal"}, "导出失败: ValueError: the output path is the vault database"},
      {{"c1", "timeline", "docx", (e.root() / "no such folder" / "x.docx").string()}, "导出失败: "},
  };
  for (const auto& c : cases) {
    const std::string got = text_of(cmd.call("export_case_report", {{"req", c.req}}));
    // A want that ends in ": " is only a prefix, for the case whose reason is not spelled out
    // here; some reason must still follow it.
    if (c.want.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    else EXPECT_EQ(got, c.want) << c.req.dump();
  }
  EXPECT_EQ(testsupport::read_file(old), "OLD");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(old.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file left";
  EXPECT_EQ(e.value("SELECT name FROM cases WHERE id = 'c1'"), "借款纠纷案") << "the vault is untouched";
  // The same path with a valid request now replaces OLD, which shows that the earlier refusals
  // were not caused by the file being there.
  ASSERT_TRUE(cmd.call("export_case_report", {{"req", {"c1", "timeline", "md", old.string()}}}));
  EXPECT_TRUE(testsupport::read_file(old).starts_with("# 借款纠纷案 事实时间线"));
}

TEST(RealReportExport, AFileInTheCaseFolderIsListedInItsManifest) {
  RealEngine e;
  auto cmd = e.commands();
  // One target lies in c1's source_dir and the other in the data root, outside it; only the first
  // may appear in the manifest.
  const fs::path inside = e.folder() / "证据目录.docx", outside = e.root() / "elsewhere.md";
  ASSERT_TRUE(cmd.call("export_case_report", {{"req", {"c1", "evidence_catalog", "docx", inside.string()}}}));
  ASSERT_TRUE(cmd.call("export_case_report", {{"req", {"c1", "timeline", "md", outside.string()}}}));
  // The manifest lies in the case folder and keys its exports by file name, each entry holding the
  // report kind.
  const Json manifest = Json::parse(testsupport::read_file(e.folder() / ".tessorin-manifest.json"));
  ASSERT_TRUE(manifest["exports"].contains("证据目录.docx")) << manifest.dump();
  EXPECT_EQ(manifest["exports"]["证据目录.docx"]["report"], "evidence_catalog");
  EXPECT_EQ(manifest["exports"].size(), 1u);
  // The export outside the case folder must not start a manifest of its own beside the file it
  // wrote.
  EXPECT_FALSE(fs::exists(e.root() / ".tessorin-manifest.json"));
}

}  // namespace
