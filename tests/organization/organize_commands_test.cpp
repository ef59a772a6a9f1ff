// The dossier and semantic organization commands against a scripted engine:
// command lines, input objects, the model endpoint and its fall-back, what
// is refused before any run, and each operation's failure messages.
#include <gtest/gtest.h>

#include "analysis/analysis_fixture.h"
#include "deliverables/deliverables_fixture.h"

namespace {

using namespace analysistest;

using dlvtest::kKey;

// One active local model profile, so "llm" can resolve an endpoint.
state::VlmSettings model_settings() { return dlvtest::drafting_settings("http://127.0.0.1:9/v1"); }

// No compute profile at all.
state::VlmSettings no_model_settings() {
  // Cleared explicitly, so the result does not depend on what a default-constructed VlmSettings
  // contains.
  state::VlmSettings s;
  s.profiles.clear();
  return s;
}

// The endpoint object expected in the engine's input once a model is resolved. Its base_url must
// match the one passed to drafting_settings above.
const Json kVlm = {{"provider", "openai_compatible"}, {"model", "chat-llm"}, {"base_url", "http://127.0.0.1:9/v1"},
                   {"api_key", kKey}};

// The input of organize-propose when the request names nothing but the case and the mode. With
// mode "llm" the keys "vlm" and "options" are added to it.
const Json kProposeDefaults = {{"doc_ids", nullptr}, {"use_catalog", false}, {"catalog_ids", nullptr},
                               {"split_granularity", "document"}, {"explicit_party", ""}};

// Takes the base by value, so the shared constants stay as they are. update replaces whole
// top-level values and does not merge nested objects.
Json with(Json base, const Json& more) {
  base.update(more);
  return base;
}

// A group as a caller may send it, with just three keys; fields adds to them or replaces them.
Json group(Json fields) {
  Json g = {{"title", "借条"}, {"doc_type", "iou"}, {"page_ids", {"p1"}}};
  g.update(fields);
  return g;
}

// The same group as the engine must receive it: all nine keys are present, and those the caller
// left out are null. It goes with group(), so a change to the sample values has to be made in
// both.
Json sent_group(Json fields) {
  Json g = {{"title", "借条"},          {"doc_type", "iou"},     {"confidence", nullptr}, {"page_ids", {"p1"}},
            {"submitting_party", nullptr}, {"party_reason", nullptr}, {"material_role", nullptr},
            {"evidence_no", nullptr},   {"bundle_parent", nullptr}};
  g.update(fields);
  return g;
}

// Each case makes one call and checks four things: that the engine ran exactly once, its command
// line, its standard input, and that its answer comes back unchanged.
TEST(OrganizeCommands, CommandLinesAndInputObjects) {
  struct Case {
    const char* command;
    Json args;
    bool model;                     // settings with a model profile
    std::vector<std::string> tail;  // after --db DB --vault-root ROOT
    Json input;                     // standard input, parsed; null: empty
  };
  // The input of a semantic proposal that runs by rules: it has no "vlm" or "options" key, even
  // when a model profile exists.
  const Json semantic_rules = {{"mode", "rules"}, {"instruction", ""}, {"profile", nullptr},
                               {"lang", "zh"},    {"side", nullptr},   {"minimal", false}};
  // A request is either an object by field name or an array in field order: {"c404", []} is
  // case_id and doc_ids. Absent or null fields take their defaults, so a null use_catalog becomes
  // false and a null thinking becomes "disabled". An empty string is a value of its own and is
  // passed on, as split_granularity "" and thinking "" show. Text is not trimmed either: " 原告 "
  // keeps its spaces. The case c404 does not exist, yet calls that need no model pass it to the
  // engine without looking it up.
  const Case cases[] = {
      {"detect_dossier_catalogs", {{"req", {{"case_id", "c1"}}}}, false,
       {"organize-catalogs", "--case-id", "c1", "--config-stdin"}, {{"doc_ids", nullptr}}},
      {"detect_dossier_catalogs", {{"req", {"c404", Json::array()}}}, false,
       {"organize-catalogs", "--case-id", "c404", "--config-stdin"}, {{"doc_ids", Json::array()}}},
      // Every mode but exactly "llm" is rules; thinking then goes nowhere.
      {"propose_dossier_organization", {{"req", {{"case_id", "c404"}, {"mode", "LLM"}, {"thinking", "enabled"}}}}, true,
       {"organize-propose", "--case-id", "c404", "--mode", "rules", "--config-stdin"}, kProposeDefaults},
      {"propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", "auto"}}}}, true,
       {"organize-propose", "--case-id", "c1", "--mode", "rules", "--config-stdin"}, kProposeDefaults},
      {"propose_dossier_organization",
       {{"req", {{"case_id", "c1"}, {"mode", ""}, {"split_granularity", ""}, {"catalog_ids", Json::array()},
                 {"use_catalog", nullptr}, {"explicit_party", " 原告 "}, {"doc_ids", {"d1"}}}}},
       false, {"organize-propose", "--case-id", "c1", "--mode", "rules", "--config-stdin"},
       {{"doc_ids", {"d1"}}, {"use_catalog", false}, {"catalog_ids", Json::array()}, {"split_granularity", ""},
        {"explicit_party", " 原告 "}}},
      {"propose_dossier_organization", {{"req", {"c1", nullptr, "llm", nullptr, true, {"k1"}, "page", nullptr}}}, true,
       {"organize-propose", "--case-id", "c1", "--mode", "llm", "--config-stdin"},
       with(kProposeDefaults, {{"use_catalog", true}, {"catalog_ids", {"k1"}}, {"split_granularity", "page"},
                               {"vlm", kVlm}, {"options", {{"thinking", "disabled"}}}})},
      {"propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}, {"thinking", ""}}}}, true,
       {"organize-propose", "--case-id", "c1", "--mode", "llm", "--config-stdin"},
       with(kProposeDefaults, {{"vlm", kVlm}, {"options", {{"thinking", ""}}}})},
      // Groups are written afresh: nine keys, confidence a float, unknown keys dropped.
      {"apply_dossier_organization",
       {{"req", {{"case_id", "c1"},
                 {"groups", {group({{"confidence", 1}, {"evidence_no", ""}, {"note", "x"}}),
                             Json{"转账", "bank", 0.5, {"p2", "p3"}, "原告", nullptr, nullptr, "2", "目录"}}}}}},
       false, {"organize-apply", "--case-id", "c1"},
       {{"groups", {sent_group({{"confidence", 1.0}, {"evidence_no", ""}}),
                    sent_group({{"title", "转账"}, {"doc_type", "bank"}, {"confidence", 0.5}, {"page_ids", {"p2", "p3"}},
                                {"submitting_party", "原告"}, {"evidence_no", "2"}, {"bundle_parent", "目录"}})}}}},
      {"apply_dossier_organization", {{"req", {"c9", Json::array()}}}, false, {"organize-apply", "--case-id", "c9"},
       {{"groups", Json::array()}}},
      // Semantic proposal: "rules" looks nothing up, even for an unknown case.
      {"propose_semantic_organization", {{"req", {{"case_id", "c404"}, {"mode", "rules"}, {"thinking", "on"}}}}, true,
       {"semantic-organize-propose", "--case-id", "c404", "--config-stdin"}, semantic_rules},
      // No endpoint and not "llm": the input's mode becomes "rules".
      {"propose_semantic_organization", {{"req", {{"case_id", "c1"}}}}, false,
       {"semantic-organize-propose", "--case-id", "c1", "--config-stdin"}, semantic_rules},
      {"propose_semantic_organization", {{"req", {{"case_id", "c1"}, {"mode", "Rules"}, {"lang", ""}}}}, false,
       {"semantic-organize-propose", "--case-id", "c1", "--config-stdin"}, with(semantic_rules, {{"lang", ""}})},
      {"propose_semantic_organization",
       {{"req", {{"case_id", "c1"}, {"instruction", " 按时间 "}, {"profile", "litigation"}, {"side", "plaintiff"},
                 {"minimal", true}}}},
       true, {"semantic-organize-propose", "--case-id", "c1", "--config-stdin"},
       {{"mode", "auto"}, {"instruction", " 按时间 "}, {"profile", "litigation"}, {"lang", "zh"}, {"side", "plaintiff"},
        {"minimal", true}, {"vlm", kVlm}, {"options", {{"thinking", "disabled"}}}}},
      {"get_saved_semantic_plan", {{"caseId", ""}}, false, {"semantic-organize-saved", "--case-id", ""}, nullptr},
      {"apply_semantic_organization", {{"req", {{"case_id", "c1"}, {"items", {{{"doc_id", "d1"}}}}}}}, false,
       {"semantic-organize-apply", "--case-id", "c1"},
       {{"items", {{{"doc_id", "d1"}}}}, {"apply_renames", true}, {"lock_standard_folders", true},
        {"use_custom_folders", false}}},
      {"apply_semantic_organization", {{"req", {"c1", nullptr, nullptr, false, true}}}, false,
       {"semantic-organize-apply", "--case-id", "c1"},
       {{"items", nullptr}, {"apply_renames", true}, {"lock_standard_folders", false}, {"use_custom_folders", true}}},
  };
  for (const auto& c : cases) {
    // A fresh engine for each case, so its list of calls holds this case's run and nothing else.
    ToolEngine e;
    Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(),
                 c.model ? model_settings() : no_model_settings());
    auto r = cmd.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << " " << c.args.dump() << ": " << r.error();
    ASSERT_EQ(e.calls().size(), 1u) << c.command;
    const Json call = e.calls().back();
    EXPECT_EQ(e.tail(call), c.tail) << c.args.dump();
    EXPECT_EQ(call["pp"], nullptr) << c.command;
    const std::string in = call["stdin"];
    // A null input means that nothing at all was written to standard input, which differs from
    // writing the JSON text "null".
    if (c.input.is_null()) {
      EXPECT_EQ(in, "") << c.command;
    } else {
      // Parsed values are compared, so the order of the keys does not matter. Numbers compare by
      // value, which makes 1 and 1.0 equal here; the next test covers that difference.
      EXPECT_EQ(Json::parse(in), c.input) << c.args.dump();
      // Line breaks inside JSON strings are escaped, so a raw one could only come from indented
      // output.
      EXPECT_EQ(in.find('\n'), std::string::npos) << "compact: " << in;
    }
    // Unless told otherwise, the scripted engine answers with an object naming the subcommand it
    // was run with, and that is the first entry of the tail.
    EXPECT_EQ(util::dump_compact(*r), (Json{{"engine", c.tail[0]}}.dump())) << "the engine's value unchanged";
  }
}

TEST(OrganizeCommands, ConfidenceOfOneTravelsAsAFloat) {
  ToolEngine e;
  Commands cmd(e.root(), e.db());
  ASSERT_TRUE(cmd.call("apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", {group({{"confidence", 1}})}}}}}));
  const std::string in = e.calls().back()["stdin"];
  // Looks at the raw text, since after parsing an integer 1 would pass as well. The caller sends
  // the integer 1, and the engine must read 1.0.
  EXPECT_NE(in.find(R"("confidence":1.0)"), std::string::npos) << in;
}

TEST(OrganizeCommands, RefusedBeforeAnyRun) {
  ToolEngine e;
  struct Case {
    const char* command;
    Json args;
    bool model;
    std::string want;  // exact; "invalid args" only as a start
  };
  // These cases fix how strict the arguments are. The dossier proposal needs a mode, and null does
  // not count as one, while the semantic proposal does without it. Array requests must have their
  // full length: {"c1"} is refused although the object form may omit doc_ids, and a group given as
  // an array needs nine entries, not eight. Types are not converted, so confidence "0.9", thinking
  // true and apply_renames 1 are all refused. For the semantic apply, items may be null but not
  // absent.
  const Case cases[] = {
      {"propose_dossier_organization", {{"req", {{"case_id", "c1"}}}}, true, "invalid args"},
      {"propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", nullptr}}}}, true, "invalid args"},
      {"propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}, {"thinking", true}}}}, true,
       "invalid args"},
      {"propose_dossier_organization", {{"req", {"c1", nullptr, "rules"}}}, true, "invalid args"},
      {"detect_dossier_catalogs", {{"req", {"c1"}}}, false, "invalid args"},
      {"apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", nullptr}}}}, false, "invalid args"},
      {"apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", {group({{"page_ids", nullptr}})}}}}}, false,
       "invalid args"},
      {"apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", {group(Json::object()), {{"title", "t"}, {"doc_type", "x"}}}}}}},
       false, "invalid args"},
      {"apply_dossier_organization", {{"req", {{"case_id", "c1"}, {"groups", {group({{"confidence", "0.9"}})}}}}}, false,
       "invalid args"},
      {"apply_dossier_organization", {{"req", {"c1", {Json{"t", "x", nullptr, {"p1"}, nullptr, nullptr, nullptr, nullptr}}}}},
       false, "invalid args"},
      {"apply_semantic_organization", {{"req", {{"case_id", "c1"}}}}, false, "invalid args"},
      {"apply_semantic_organization", {{"req", {{"case_id", "c1"}, {"items", Json::array()}, {"apply_renames", 1}}}}, false,
       "invalid args"},
      {"get_saved_semantic_plan", Json::object(), false, "invalid args"},
      {"propose_semantic_organization", {{"req", {{"mode", "rules"}}}}, false, "invalid args"},
      // Case lookup and endpoint resolution end the call before a run.
      {"propose_dossier_organization", {{"req", {{"case_id", "c404"}, {"mode", "llm"}}}}, true, "案件不存在: c404"},
      {"propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}}}}, false,
       "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案"},
      {"propose_semantic_organization", {{"req", {{"case_id", "c1"}, {"mode", "llm"}}}}, false,
       "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案"},
      {"propose_semantic_organization", {{"req", {{"case_id", "c404"}, {"mode", "llm"}}}}, false, "案件不存在: c404"},
      {"propose_semantic_organization", {{"req", {{"case_id", "c404"}, {"mode", "RULES"}}}}, true, "案件不存在: c404"},
  };
  // The last cases show the order of the checks. With mode "llm", case c404 and no profile, the
  // message is about the case, so the case is looked up before the endpoint. Mode "RULES" is not
  // exactly "rules", so that call looks up its case as well and fails there.
  for (const auto& c : cases) {
    Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(),
                 c.model ? model_settings() : no_model_settings());
    const std::string got = text_of(cmd.call(c.command, c.args));
    // Only the start is compared, because the rest is the detail of the argument error, which this
    // test leaves open.
    if (c.want == "invalid args") EXPECT_TRUE(got.starts_with("invalid args")) << c.args.dump() << ": " << got;
    else EXPECT_EQ(got, c.want) << c.args.dump();
  }
  // One engine serves all the cases, so this single check shows that none of them started a run.
  EXPECT_TRUE(e.calls().empty());
}

TEST(OrganizeCommands, FailureMessagesOfEachOperation) {
  // The requests below are valid and need no model, so each failure has to come from the planned
  // run.
  const Json detect{{"req", {"c1", nullptr}}};
  const Json propose{{"req", {{"case_id", "c1"}, {"mode", "rules"}}}};
  const Json apply{{"req", {"c1", Json::array()}}};
  const Json semantic{{"req", {{"case_id", "c1"}, {"mode", "rules"}}}};
  const Json semantic_apply{{"req", {{"case_id", "c1"}, {"items", Json::array()}}}};
  struct Case {
    const char* sub;
    Json plan;
    const char* command;
    Json args;
    std::string want;  // exact, or the start when `echo` is set
    std::string echo;  // the printed text, quoted after the reason
  };
  // A plan sets the exit code, standard output and standard error of one subcommand. After a
  // failing exit the message is the prefix and the error output, trimmed at both ends but with
  // inner line breaks kept: "\n a\nb \n" becomes "a\nb". After a clean exit the whole output must
  // be one JSON value; log lines before it or text after it make it fail, and they are not
  // skipped. For the saved plan, exit code 2 discards even a well-formed plan, while blanks around
  // the value do no harm.
  const Case cases[] = {
      {"organize-catalogs", {{"code", 1}}, "detect_dossier_catalogs", detect, "检测证据目录失败: ", ""},
      {"organize-catalogs", {{"out", "log\n{}"}}, "detect_dossier_catalogs", detect, "解析证据目录检测结果失败: ", "log\n{}"},
      {"organize-propose", {{"code", 1}}, "propose_dossier_organization", propose, "生成整理方案失败: ", ""},
      {"organize-propose", {{"code", 3}, {"err", "\n a\nb \n"}}, "propose_dossier_organization", propose,
       "生成整理方案失败: a\nb", ""},
      {"organize-propose", {{"out", "scanning\n{\"groups\":[]}\n"}}, "propose_dossier_organization", propose,
       "解析整理方案失败: ", "scanning\n{\"groups\":[]}\n"},
      {"organize-apply", {{"code", 1}}, "apply_dossier_organization", apply, "执行卷宗整理失败: ", ""},
      {"organize-apply", {{"out", "{} x"}}, "apply_dossier_organization", apply, "解析整理结果失败: ", "{} x"},
      {"semantic-organize-propose", {{"code", 1}}, "propose_semantic_organization", semantic, "文件语义理解分析失败: ", ""},
      {"semantic-organize-propose", {{"out", "progress 50%\n{}"}}, "propose_semantic_organization", semantic,
       "解析语义整理方案失败: ", "progress 50%\n{}"},
      {"semantic-organize-apply", {{"code", 1}, {"err", "line one\nline two\n"}}, "apply_semantic_organization",
       semantic_apply, "应用语义整理失败: line one\nline two", ""},
      // The saved plan: a failed run or anything but one value is {"plan": null}.
      {"semantic-organize-saved", {{"code", 2}, {"out", R"({"plan":{"items":[]}})"}, {"err", "boom"}},
       "get_saved_semantic_plan", {{"caseId", "c1"}}, R"({"plan":null})", ""},
      {"semantic-organize-saved", {{"out", "progress\n{\"plan\":{}}"}}, "get_saved_semantic_plan", {{"caseId", "c1"}},
       R"({"plan":null})", ""},
      {"semantic-organize-saved", {{"out", "\n {\"plan\":{\"items\":[1]}} \n"}}, "get_saved_semantic_plan",
       {{"caseId", "c1"}}, R"({"plan":{"items":[1]}})", ""},
  };
  for (const auto& c : cases) {
    ToolEngine e;
    // Plans are keyed by subcommand, so the planned result applies only if the command runs the
    // one named in the case.
    e.plan({{c.sub, c.plan}});
    Commands cmd(e.root(), e.db());
    auto r = cmd.call(c.command, c.args);
    // The saved-plan cases succeed with a value and the others fail with a message. Reducing both
    // to one string lets a single comparison serve the two kinds.
    const std::string got = r ? util::dump_compact(*r) : r.error();
    if (c.echo.empty()) {
      EXPECT_EQ(got, c.want) << c.sub << " " << c.plan.dump();
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      // The message is the prefix, the parser's reason, " (", the output and ")". The 3 stands for
      // the space and the two parentheses, so a strictly greater size means that the reason is not
      // empty. Its wording is left open, as it belongs to the JSON reader.
      EXPECT_GT(got.size(), c.want.size() + c.echo.size() + 3) << "the reader's reason: " << got;
      EXPECT_TRUE(got.ends_with(" (" + c.echo + ")")) << "the whole output, untrimmed: " << got;
    }
  }
  // The semantic apply's parse failure carries the reason only.
  ToolEngine e;
  // The run ends well but prints nothing, and empty text is not a JSON value, so the failure
  // arises in parsing.
  e.plan({{"semantic-organize-apply", {{"out", ""}}}});
  Commands cmd(e.root(), e.db());
  const std::string got = text_of(cmd.call("apply_semantic_organization", semantic_apply));
  EXPECT_TRUE(got.starts_with("解析语义整理写库结果失败: ")) << got;
  // The other parse failures end with the quoted output in parentheses; a message without the
  // closing one shows that nothing was quoted.
  EXPECT_FALSE(got.ends_with(")")) << got;
}

TEST(OrganizeCommands, MissingInterpreterGivesEachStartMessage) {
  ToolEngine e;
  // The path does not exist, so the process cannot be started at all. This is a third kind of
  // failure, beside a failing exit and unreadable output, and each command has its own prefix for
  // it.
  Commands cmd(e.root(), e.db(), "/nonexistent/python3");
  struct Case { const char* command; Json args; const char* prefix; };
  // The requests are chosen so that nothing can fail before the start: mode "x" counts as rules
  // and "rules" resolves no endpoint, so neither needs a model. The saved plan differs from the
  // test above: a run that fails gives {"plan":null}, but an interpreter that cannot be started is
  // reported as an error.
  const Case cases[] = {
      {"detect_dossier_catalogs", {{"req", {"c1", nullptr}}}, "启动证据目录检测失败: "},
      {"propose_dossier_organization", {{"req", {{"case_id", "c1"}, {"mode", "x"}}}}, "启动卷宗整理分析失败: "},
      {"apply_dossier_organization", {{"req", {"c1", Json::array()}}}, "启动卷宗整理写库失败: "},
      {"propose_semantic_organization", {{"req", {{"case_id", "c1"}, {"mode", "rules"}}}}, "启动文件语义理解整理失败: "},
      {"get_saved_semantic_plan", {{"caseId", "c1"}}, "读取语义整理预案失败: "},
      {"apply_semantic_organization", {{"req", {{"case_id", "c1"}, {"items", nullptr}}}}, "启动语义整理写库失败: "},
  };
  // Behind the prefix all six messages end alike, with the system's text and number for a missing
  // file, so the table holds only the prefixes.
  for (const auto& c : cases)
    EXPECT_EQ(text_of(cmd.call(c.command, c.args)), std::string(c.prefix) + "No such file or directory (os error 2)")
        << c.command;
}

}  // namespace
