// Drafting commands against a scripted engine that records each run: the
// command line, the payload on standard input, and the failure messages.
#include <gtest/gtest.h>

#include "deliverables/deliverables_fixture.h"

namespace {

using namespace dlvtest;

// The same eight values that drafting_settings fills by position. A field moved in the settings
// type would therefore show up here as a value under the wrong name.
const Json kLawyer = {{"law_firm_cn", "华信律师事务所"}, {"law_firm_en", "Huaxin Law"},
                      {"law_firm_address", "北京市朝阳区"}, {"law_firm_phone", "010-1234"},
                      {"lawyer_name", "王明"},            {"lawyer_title", "合伙人"},
                      {"lawyer_license_no", "11101201"},  {"lawyer_phone", "138000"}};

// The model is the profile's language model, not its "vision-model", and the key travels in this
// object on standard input.
Json vlm() {
  return {{"provider", "openai_compatible"}, {"model", kModel}, {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", kKey}};
}

TEST(DeliverableDrafting, EachCommandSendsItsArgumentsAndPayload) {
  RecordingEngine e;
  Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(), drafting_settings("http://127.0.0.1:9/v1"));
  struct Case {
    const char* command;
    Json args;
    std::vector<std::string> argv;
    Json stdin_value;
  };
  // The payload shared by the outline, draft and revise commands. Linting sends neither model nor
  // lawyer profile, and the exports send the profile without the model.
  auto drafting = [](Json params, const char* thinking) {
    return Json{{"vlm", vlm()}, {"options", {{"thinking", thinking}}}, {"lawyer_profile", kLawyer}, {"params", params}};
  };
  // A missing or null `thinking` becomes "disabled", while an empty string is passed on as it is.
  // `params` may be an object, an array, a number or null and is not changed, except that revise
  // drops the caller's `params` and sends only the instruction. Blanks around ids, titles and
  // paths are kept. Linting runs even for the unknown case c404, and a missing `tableRows` is sent
  // as null.
  const Case cases[] = {
      {"generate_deliverable_outline",
       {{"caseId", "c1"}, {"params", {{"doc_kind", "complaint"}, {"x", {1, nullptr}}}}},
       {"deliverable-outline", "--case-id", "c1", "--config-stdin"},
       drafting({{"doc_kind", "complaint"}, {"x", {1, nullptr}}}, "disabled")},
      {"generate_deliverable_outline", {{"caseId", "c1"}, {"params", nullptr}, {"thinking", nullptr}},
       {"deliverable-outline", "--case-id", "c1", "--config-stdin"}, drafting(nullptr, "disabled")},
      {"generate_deliverable_draft",
       {{"caseId", "c1"}, {"deliverableId", " dlv_x "}, {"params", {1, "a"}}, {"thinking", ""}},
       {"deliverable-draft", "--case-id", "c1", "--deliverable-id", " dlv_x ", "--config-stdin"}, drafting({1, "a"}, "")},
      {"generate_deliverable_draft", {{"caseId", "c1"}, {"deliverableId", "d"}, {"params", 42}, {"thinking", "enabled"}},
       {"deliverable-draft", "--case-id", "c1", "--deliverable-id", "d", "--config-stdin"}, drafting(42, "enabled")},
      {"revise_deliverable_draft",
       {{"caseId", "c1"}, {"deliverableId", "d"}, {"instruction", " 改第二段 "}, {"params", {{"other", 1}}}},
       {"deliverable-revise", "--case-id", "c1", "--deliverable-id", "d", "--config-stdin"},
       drafting({{"instruction", " 改第二段 "}}, "disabled")},
      {"lint_deliverable", {{"caseId", "c404"}, {"docKind", "complaint"}, {"contentMarkdown", "# 起诉状"}},
       {"deliverable-lint", "--case-id", "c404", "--config-stdin"},
       {{"doc_kind", "complaint"}, {"content_markdown", "# 起诉状"}, {"table_rows", nullptr}}},
      {"lint_deliverable",
       {{"caseId", "c1"}, {"docKind", "evidence_catalog"}, {"contentMarkdown", ""}, {"tableRows", {{{"name", "合同"}}}}},
       {"deliverable-lint", "--case-id", "c1", "--config-stdin"},
       {{"doc_kind", "evidence_catalog"}, {"content_markdown", ""}, {"table_rows", {{{"name", "合同"}}}}}},
      {"export_deliverable_docx", {{"deliverableId", "dlv_1"}, {"outputPath", " /tmp/x y.docx "}},
       {"deliverable-export-docx", "--deliverable-id", "dlv_1", "--output", " /tmp/x y.docx ", "--config-stdin"},
       {{"lawyer_profile", kLawyer}}},
      {"export_markdown_deliverable_docx",
       {{"caseId", "c1"}, {"docKind", "complaint"}, {"title", " T "}, {"contentMarkdown", "正文"},
        {"outputPath", " relative.docx"}},
       {"deliverable-export-markdown", "--case-id", "c1", "--output", " relative.docx", "--config-stdin"},
       {{"doc_kind", "complaint"}, {"title", " T "}, {"content_markdown", "正文"}, {"lawyer_profile", kLawyer}}},
  };
  for (const auto& c : cases) {
    auto r = cmd.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    // The engine's answer is returned to the caller with nothing added or removed.
    EXPECT_EQ(Json(*r), Json::parse(R"({"engine": "answer", "n": [1, 2]})")) << c.command;
    const Json call = e.calls().back();
    EXPECT_EQ(RecordingEngine::tail_args(call), c.argv) << c.command;
    EXPECT_EQ(call["stdin"], c.stdin_value) << c.command;
    // The key must not appear in any argument, since a command line can be seen by other processes
    // on many systems.
    for (const auto& a : call["argv"]) EXPECT_EQ(a.get<std::string>().find(kKey), std::string::npos);
    const auto head = call["argv"].get<std::vector<std::string>>();
    // tail_args skips these four arguments, so they are checked here.
    EXPECT_EQ(std::vector<std::string>(head.begin(), head.begin() + 4),
              (std::vector<std::string>{"--db", e.db().string(), "--vault-root", e.root().string()}));
  }
  // Exactly one run for each command, with no retry and no extra call.
  EXPECT_EQ(e.calls().size(), std::size(cases));
}

TEST(DeliverableDrafting, RefusedBeforeAnyProcessStarts) {
  RecordingEngine e;
  Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(), drafting_settings("http://127.0.0.1:9/v1"));
  // The list is cleared explicitly, so the test does not depend on what a default VlmSettings
  // holds.
  state::VlmSettings none;
  none.profiles.clear();
  Commands unconfigured(e.root(), e.db(), testsupport::ScriptedEngine::python(), none);
  struct Case { Commands* cmd; const char* command; Json args; std::string want; };
  // Case ids are compared exactly: "C1" and "c1 " are unknown although c1 exists. A missing
  // `params` key is refused, whereas the test above shows that a null one is accepted; for
  // `instruction` a null counts as missing.
  const Case cases[] = {
      {&cmd, "generate_deliverable_outline", {{"caseId", "c404"}, {"params", {}}}, "案件不存在: c404"},
      {&cmd, "generate_deliverable_draft", {{"caseId", "C1"}, {"deliverableId", "d"}, {"params", 1}}, "案件不存在: C1"},
      {&cmd, "revise_deliverable_draft", {{"caseId", "c1 "}, {"deliverableId", "d"}, {"instruction", "i"}},
       "案件不存在: c1 "},
      {&unconfigured, "generate_deliverable_outline", {{"caseId", "c1"}, {"params", {}}}, "尚未配置任何算力方案"},
      {&cmd, "generate_deliverable_outline", {{"caseId", "c1"}},
       "invalid args `params` for command `generate_deliverable_outline`: command generate_deliverable_outline "
       "missing required key params"},
      {&cmd, "revise_deliverable_draft", {{"caseId", "c1"}, {"deliverableId", "d"}, {"instruction", nullptr}},
       "missing required key instruction"},
  };
  for (const auto& c : cases) {
    auto got = text_of(c.cmd->call(c.command, c.args));
    // Looks for the text anywhere in the message, as some of the wanted strings are only its tail.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.command << ": " << got;
  }
  // Checked once after the loop: a single run started by any of the cases would leave a line in
  // the record.
  EXPECT_TRUE(e.calls().empty());
}

TEST(DeliverableDrafting, EngineFailuresBecomePrefixedMessagesWithTheKeyMasked) {
  // `exact` is false where the message ends in the JSON parser's own words, so only its start can
  // be fixed.
  struct Case { std::string tail; std::string want; bool exact; };
  // An exit status of 3 and a kill by signal 9 write nothing to standard error, so the message is
  // the bare prefix. White space around the engine's error text is trimmed, and a key found in it
  // is replaced by [REDACTED]. Two printed lines are not one JSON value and fail the parse, but
  // blanks and empty lines around a single value are accepted.
  const Case cases[] = {
      {"sys.exit(3)", "生成正式文书失败: ", true},
      {"sys.stderr.write('\\n  model service 127.0.0.1 refused the API key (HTTP 401)  \\n'); sys.exit(1)",
       "生成正式文书失败: model service 127.0.0.1 refused the API key (HTTP 401)", true},
      {"sys.stderr.write('leaked ' + json.loads(raw)['vlm']['api_key']); sys.exit(1)",
       "生成正式文书失败: leaked [REDACTED]", true},
      {"print('thinking...'); print('{}')", "生成正式文书失败（JSON 解析失败）: ", false},
      {"print('  {\"ok\": 1} \\n\\n')", "{\"ok\":1}", true},
      {"os.kill(os.getpid(), 9)", "生成正式文书失败: ", true},
  };
  for (const auto& c : cases) {
    // The tail is fixed when the engine is built, so each case needs its own engine and vault.
    RecordingEngine e(c.tail);
    Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(), drafting_settings("http://127.0.0.1:9/v1"));
    auto got = text_of(cmd.call("generate_deliverable_draft", {{"caseId", "c1"}, {"deliverableId", "d"}, {"params", {}}}));
    if (c.exact) EXPECT_EQ(got, c.want) << c.tail;
    else EXPECT_TRUE(got.starts_with(c.want)) << c.tail << ": " << got;
  }
  RecordingEngine e;
  // No such interpreter exists, so here the process cannot even be started, unlike the cases above
  // where it runs and fails.
  Commands missing(e.root(), e.db(), "/nonexistent/python3", drafting_settings("http://127.0.0.1:9/v1"));
  auto got = text_of(missing.call("lint_deliverable", {{"caseId", "c1"}, {"docKind", "complaint"}, {"contentMarkdown", ""}}));
  EXPECT_TRUE(got.starts_with("格式规范体检失败: ")) << got;
  // Some reason must follow the prefix. Its wording depends on the system, so only its presence is
  // checked.
  EXPECT_GT(got.size(), std::string("格式规范体检失败: ").size());
}

}  // namespace
