// The four case tool commands against a scripted engine: command lines,
// standard input, answers and the failure messages of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "analysis/analysis_fixture.h"
#include "sidecar/party_refresh.h"

namespace {

using namespace analysistest;

// What the scripted export prints. The answer keeps seven of these fields in an order of its own,
// so "extra" must disappear and the order here does not matter.
const Json kExportResult = {{"row_count", 3},     {"case_id", "c1"},      {"report", "timeline"},
                            {"format", "md"},     {"output_path", "/o.md"}, {"size_bytes", 120},
                            {"section_count", 1}, {"extra", "dropped"}};

// Checks, for each command, what the engine received and what the caller got back. Only export has
// a plan; the other sub-commands print the default {"engine": ...} object.
TEST(CaseTools, CommandLinesInputsAndAnswers) {
  ToolEngine e;
  e.plan({{"export", {{"out", kExportResult.dump()}}}});
  Commands cmd(e.root(), e.db());
  const std::string root = e.root().string();
  struct Case {
    const char* command;
    Json args;
    std::vector<std::string> tail;  // of the last run
    // The PYTHONPATH the engine saw: the data root for the case profile and the party refresh,
    // null (not set) for the correction and the export.
    Json pp;
    std::string stdin_text;
    std::string answer;
  };
  // Arguments reach the engine as they were given: " c404 ", " timeline", "MD" and a relative path
  // are neither trimmed nor normalised, and empty correction texts are not refused. The correction
  // sends its two texts as JSON on standard input and only the case on the command line. The last
  // row asks for c9 but is answered with c1, because the answer is built from the engine's output
  // and not from the request.
  const Case cases[] = {
      {"get_case_profile", {{"caseId", " c404 "}}, {"case-profile", "--case-id", " c404 "}, root, "",
       R"({"engine":"case-profile"})"},
      {"correct_case_term", {{"req", {{"case_id", "c1"}, {"wrong_text", " 李四 "}, {"correct_text", "李斯"}}}},
       {"correct-term", "--case-id", "c1"}, nullptr, R"({"correct_text":"李斯","wrong_text":" 李四 "})",
       R"({"engine":"correct-term"})"},
      {"correct_case_term", {{"req", {"c1", "", ""}}}, {"correct-term", "--case-id", "c1"}, nullptr,
       R"({"correct_text":"","wrong_text":""})", R"({"engine":"correct-term"})"},
      {"set_document_entity_scope", {{"caseId", "c1"}, {"docIds", {"d1"}}, {"status", "excluded"}},
       {"extract", "--case-id", "c1", "--mode", "rules", "--parties-only", "--reconcile"}, root, "",
       R"({"updated":1})"},
      {"export_case_report",
       {{"req", {{"case_id", "c1"}, {"report", " timeline"}, {"format", "MD"}, {"output_path", "rel/o.md"}}}},
       {"export", "--case-id", "c1", "--report", " timeline", "--format", "MD", "--output", "rel/o.md"}, nullptr, "",
       R"({"case_id":"c1","report":"timeline","format":"md","output_path":"/o.md","size_bytes":120,)"
       R"("section_count":1,"row_count":3})"},
      {"export_case_report", {{"req", {"c9", "dossier", "docx", "/x.docx"}}},
       {"export", "--case-id", "c9", "--report", "dossier", "--format", "docx", "--output", "/x.docx"}, nullptr, "",
       R"({"case_id":"c1","report":"timeline","format":"md","output_path":"/o.md","size_bytes":120,)"
       R"("section_count":1,"row_count":3})"},
  };
  for (const auto& c : cases) {
    auto r = cmd.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    EXPECT_EQ(util::dump_compact(*r), c.answer) << c.command;
    // All rows share one engine and its record grows, so the newest entry belongs to this row.
    const Json call = e.calls().back();
    EXPECT_EQ(e.tail(call), c.tail) << c.command;
    EXPECT_EQ(call["pp"], c.pp) << c.command;
    EXPECT_EQ(call["stdin"], c.stdin_text) << c.command;
  }
}

// Each row plans one engine outcome, a non-zero exit or unusable output, and checks the message
// the caller gets.
TEST(CaseTools, EngineFailuresBecomeEachOperationsMessages) {
  struct Case {
    const char* sub;
    Json plan;
    const char* command;
    Json args;
    std::string want;  // exact, or the start when `echo` is set
    std::string echo;  // the printed text, shown after the reason
  };
  const Json profile{{"caseId", "c1"}};
  const Json correct{{"req", {"c1", "a", "b"}}};
  const Json report{{"req", {"c1", "timeline", "md", "/tmp/x.md"}}};
  // A non-zero exit is reported from standard error: a traceback shrinks to its last line, a
  // locked database gets a text of its own, and other output is kept whole but trimmed. With no
  // error output the profile adds a fixed phrase, while the correction adds nothing. Output that
  // cannot be read gives a parse message instead. For export, that includes a missing field and a
  // size_bytes of 1.5 or -1, since it must be a whole number that is not negative.
  const Case cases[] = {
      {"case-profile", {{"code", 1}}, "get_case_profile", profile, "读取案件档案要素失败: 子进程未返回错误详情", ""},
      {"case-profile", {{"code", 1}, {"err", "database is locked"}}, "get_case_profile", profile,
       "读取案件档案要素失败: 案件数据库正忙（后台任务正在写入），请稍候几秒再试", ""},
      {"case-profile", {{"code", 1}, {"err", "Traceback\n  File \"x\"\nKeyError: 'k'\n"}}, "get_case_profile",
       profile, "读取案件档案要素失败: KeyError: 'k'", ""},
      {"case-profile", {{"out", "{} trailing log"}}, "get_case_profile", profile, "解析案件档案要素失败: ",
       "{} trailing log"},
      {"case-profile", {{"out", ""}}, "get_case_profile", profile, "解析案件档案要素失败: ", ""},
      {"correct-term", {{"code", 2}}, "correct_case_term", correct, "执行全局纠错失败: ", ""},
      {"correct-term", {{"code", 1}, {"err", "\n first\nsecond \n"}}, "correct_case_term", correct,
       "执行全局纠错失败: first\nsecond", ""},
      {"correct-term", {{"out", "\n[1,\n"}}, "correct_case_term", correct, "解析全局纠错结果失败: ", "\n[1,\n"},
      {"export", {{"code", 1}, {"err", "export: unknown report kind\n"}}, "export_case_report", report,
       "导出失败: export: unknown report kind", ""},
      {"export", {{"out", R"({"case_id":"c1","report":"t","format":"md","output_path":"/o","size_bytes":1.5,)"
                          R"("section_count":1,"row_count":1})"}},
       "export_case_report", report, "解析导出结果失败: ", R"("size_bytes":1.5)"},
      {"export", {{"out", R"({"case_id":"c1","report":"t","format":"md","output_path":"/o","size_bytes":1,)"
                          R"("section_count":1})"}},
       "export_case_report", report, "解析导出结果失败: missing field `row_count`", R"("section_count":1})"},
      {"export", {{"out", R"({"case_id":"c1","report":"t","format":"md","output_path":"/o","size_bytes":-1,)"
                          R"("section_count":1,"row_count":1})"}},
       "export_case_report", report, "解析导出结果失败: ", R"("size_bytes":-1)"},
  };
  for (const auto& c : cases) {
    // A fresh engine for each row, so that no plan carries over to the next.
    ToolEngine e;
    e.plan({{c.sub, c.plan}});
    Commands cmd(e.root(), e.db());
    const std::string got = text_of(cmd.call(c.command, c.args));
    // A wanted text that ends in a space is a prefix whose remainder is not spelled out; without
    // an echo, any other text must match exactly.
    if (c.echo.empty() && c.want.back() != ' ') {
      EXPECT_EQ(got, c.want) << c.sub << " " << c.plan.dump();
    } else if (c.echo.empty()) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      // With a planned exit code nothing may follow the prefix, as for the correction that exits
      // with 2 and prints nothing. Without one the output was empty, and the parser's own reason
      // has to follow.
      if (c.plan.contains("code")) EXPECT_EQ(got, c.want);
      else EXPECT_GT(got.size(), c.want.size() + 1) << "the reader's reason follows: " << got;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_NE(got.find(c.echo), std::string::npos) << "the printed text is shown: " << got;
      // The engine's output closes the message inside parentheses.
      EXPECT_TRUE(got.ends_with(")")) << got;
    }
  }
}

// First come requests that fail while their arguments are read, then valid ones whose interpreter
// does not exist.
TEST(CaseTools, RefusedBeforeAnyProcessAndMissingInterpreter) {
  ToolEngine e;
  Commands cmd(e.root(), e.db());
  // A missing field, an array one item short, a null list and a number among the document
  // identifiers are all refused with the same opening words.
  const std::string bad_args[][2] = {
      {"export_case_report", R"({"req": {"case_id": "c1", "report": "timeline", "format": "md"}})"},
      {"export_case_report", R"({"req": ["c1", "timeline", "md"]})"},
      {"correct_case_term", R"({"req": {"case_id": "c1", "wrong_text": "a"}})"},
      {"set_document_entity_scope", R"({"caseId": "c1", "docIds": null, "status": "auto"})"},
      {"set_document_entity_scope", R"({"caseId": "c1", "docIds": [1], "status": "auto"})"},
      {"get_case_profile", R"({})"},
  };
  for (const auto& [command, args] : bad_args) {
    auto got = text_of(cmd.call(command, Json::parse(args)));
    EXPECT_TRUE(got.starts_with("invalid args")) << command << ": " << got;
  }
  EXPECT_TRUE(e.calls().empty());
  // The scope requests were refused before any write, so all three documents still have their
  // initial status.
  EXPECT_EQ(e.value("SELECT group_concat(entity_scope_status) FROM documents"), "auto,auto,auto");

  Commands missing(e.root(), e.db(), "/nonexistent/python3");
  struct Case { const char* command; Json args; const char* prefix; };
  // The correction and the export word a failed start differently from a failed run; the profile
  // and the refresh use one prefix for both. The reason after the prefix is the system's own text
  // for a missing file.
  const Case cases[] = {
      {"get_case_profile", {{"caseId", "c1"}}, "读取案件档案要素失败: "},
      {"correct_case_term", {{"req", {"c1", "a", "b"}}}, "启动全局纠错失败: "},
      {"export_case_report", {{"req", {"c1", "timeline", "md", "/tmp/x.md"}}}, "启动导出脚本失败: "},
      {"set_document_entity_scope", {{"caseId", "c1"}, {"docIds", {"d1"}}, {"status", "excluded"}},
       "刷新案件涉案主体失败: "},
  };
  for (const auto& c : cases) {
    auto got = text_of(missing.call(c.command, c.args));
    EXPECT_EQ(got, std::string(c.prefix) + "No such file or directory (os error 2)") << c.command;
  }
  EXPECT_EQ(e.value("SELECT entity_scope_status FROM documents WHERE id = 'd1'"), "excluded")
      << "a refresh that cannot start leaves the new status stored";
}

// Follows one status change through its answer, the stored statuses, the case's scan mark and the
// engine run it causes.
TEST(EntityScope, StatusCountsScanMarksAndTheRefresh) {
  struct Case {
    Json doc_ids;
    std::string status;
    std::string answer;            // the answer or the message
    std::string statuses;          // d1,d2,x1 afterwards
    std::string scanned_at;        // c1's redaction_scanned_at afterwards
    bool refreshed;
  };
  // Identifiers and status are trimmed, and blank identifiers are skipped. Documents of another
  // case (x1 is in c2) and unknown ones are neither changed nor counted, but a repeated identifier
  // counts twice: d1, d1 gives 2. The scan mark is cleared only when "approved" reached at least
  // one document. A valid status starts the refresh even when nothing was updated; an invalid one,
  // matched with case, stops before any change and is quoted trimmed.
  const Case cases[] = {
      {{"d1", " d2 "}, " approved ", R"({"updated":2})", "approved,approved,auto", "<null>", true},
      {{"d1", "x1", "nope", "", "  "}, "approved", R"({"updated":1})", "approved,auto,auto", "<null>", true},
      {{"d1", "d1"}, "excluded", R"({"updated":2})", "excluded,auto,auto", "2024-01-01", true},
      {{"d2"}, "auto", R"({"updated":1})", "auto,auto,auto", "2024-01-01", true},
      {Json::array(), "approved", R"({"updated":0})", "auto,auto,auto", "2024-01-01", true},
      {{"x1", "nope"}, "approved", R"({"updated":0})", "auto,auto,auto", "2024-01-01", true},
      {{"d1"}, "Approved", "无效的文件主体准入状态: Approved", "auto,auto,auto", "2024-01-01", false},
      {{"d1"}, " \t", "无效的文件主体准入状态: ", "auto,auto,auto", "2024-01-01", false},
  };
  for (const auto& c : cases) {
    ToolEngine e;
    Commands cmd(e.root(), e.db());
    auto got = text_of(cmd.call("set_document_entity_scope", {{"caseId", "c1"}, {"docIds", c.doc_ids}, {"status", c.status}}));
    EXPECT_EQ(got, c.answer) << c.doc_ids.dump() << " " << c.status;
    // The ordered subquery feeds the rows to group_concat by id, which gives the d1,d2,x1 order
    // the table expects.
    EXPECT_EQ(e.value("SELECT group_concat(entity_scope_status) FROM (SELECT * FROM documents ORDER BY id)"),
              c.statuses) << c.status;
    EXPECT_EQ(e.value("SELECT redaction_scanned_at FROM cases WHERE id = 'c1'"), c.scanned_at) << c.status;
    EXPECT_EQ(e.calls().size(), c.refreshed ? 1u : 0u) << c.status;
    // A case left in this set would make later requests for it wait, so it must be empty after a
    // refusal as well as after a refresh.
    EXPECT_TRUE(cmd.app().party_upgrade_cases.lock()->empty()) << "the claim is released";
  }
}

// The status is stored before the refresh runs and is not rolled back when the refresh fails. The
// claim on the case must be given up on this path too.
TEST(EntityScope, FailedRefreshKeepsTheStatusAndReportsTheReducedError) {
  ToolEngine e;
  e.plan({{"extract", {{"code", 1}, {"err", "Traceback (most recent call last):\nLookupError: case not found\n"}}}});
  Commands cmd(e.root(), e.db());
  auto got = text_of(cmd.call("set_document_entity_scope", {{"caseId", "c1"}, {"docIds", {"d1"}}, {"status", "excluded"}}));
  EXPECT_EQ(got, "刷新案件涉案主体失败: LookupError: case not found");
  EXPECT_EQ(e.value("SELECT entity_scope_status FROM documents WHERE id = 'd1'"), "excluded");
  EXPECT_TRUE(cmd.app().party_upgrade_cases.lock()->empty());
}

TEST(EntityScope, SecondChangeWaitsForTheFirstRefreshThenRunsItsOwn) {
  ToolEngine e;
  // The 0.6-second sleep keeps the first refresh running long enough for the second request to
  // meet it.
  e.plan({{"extract", {{"sleep", 0.6}, {"out", "{}"}}}});
  Commands cmd(e.root(), e.db());
  std::string first;
  std::thread t([&] {
    first = text_of(cmd.call("set_document_entity_scope", {{"caseId", "c1"}, {"docIds", {"d1"}}, {"status", "excluded"}}));
  });
  // The second starts once the first holds the slot.
  for (int i = 0; i < 2000 && cmd.app().party_upgrade_cases.lock()->empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = text_of(cmd.call("set_document_entity_scope", {{"caseId", "c1"}, {"docIds", {"d2"}}, {"status", "approved"}}));
  // The thread writes `first`, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first, R"({"updated":1})");
  EXPECT_EQ(second, R"({"updated":1})");
  auto calls = e.calls();
  ASSERT_EQ(calls.size(), 2u) << "each change runs its own refresh";
  // The engine notes its start before the sleep and its end after it, so overlapping refreshes
  // would show a second start earlier than the first end.
  EXPECT_GE(calls[1]["start"].get<double>(), calls[0]["end"].get<double>()) << "one after the other";
}

// Version 3 makes c1 due for a refresh, unlike the fixture's 8. Both requests find it due, yet
// only one extract may run.
TEST(CaseProfile, DueCaseIsRefreshedOnceWhileTwoRequestsRead) {
  ToolEngine e;
  e.exec("UPDATE cases SET party_rules_version = 3 WHERE id = 'c1'");
  e.plan({{"extract", {{"sleep", 0.6}, {"out", "{}"}}}});
  Commands cmd(e.root(), e.db());
  std::string a, b;
  std::thread t([&] { a = text_of(cmd.call("get_case_profile", {{"caseId", "c1"}})); });
  for (int i = 0; i < 2000 && cmd.app().party_upgrade_cases.lock()->empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Sent while the first request holds the claim, so this one has to wait for that refresh instead
  // of starting its own.
  b = text_of(cmd.call("get_case_profile", {{"caseId", "c1"}}));
  t.join();
  EXPECT_EQ(a, R"({"engine":"case-profile"})");
  EXPECT_EQ(b, a);
  std::vector<std::string> subs;
  for (const auto& call : e.calls()) subs.push_back(e.tail(call)[0]);
  // Sorted, because this check is about how many runs of each kind there were; their order is
  // checked separately below.
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"case-profile", "case-profile", "extract"}));
  auto calls = e.calls();
  // A run is recorded when it ends, so the first entry is the run that finished first.
  EXPECT_EQ(e.tail(calls[0])[0], "extract") << "the refresh ends before either profile is read";

  // Current rules, or no documents: no refresh.
  e.forget_calls();
  // Two separate reasons for no refresh: c1 has documents but current rules, while c2 has outdated
  // rules (0) but its only document is deleted.
  e.exec("UPDATE cases SET party_rules_version = 8 WHERE id = 'c1';"
         "UPDATE cases SET party_rules_version = 0 WHERE id = 'c2'; DELETE FROM documents WHERE case_id = 'c2'");
  for (const char* id : {"c1", "c2"}) EXPECT_EQ(text_of(cmd.call("get_case_profile", {{"caseId", id}})), a);
  // Exactly one run for each request, and the loop below confirms that both are plain profile
  // reads.
  ASSERT_EQ(e.calls().size(), 2u);
  for (const auto& call : e.calls()) EXPECT_EQ(e.tail(call)[0], "case-profile");
}

}  // namespace
