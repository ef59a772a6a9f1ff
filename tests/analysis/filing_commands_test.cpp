// The filing, folder export, audit and case graph commands against a
// scripted engine: command lines, standard input, broad targets refused
// before any run, and each operation's failure messages.
#include <gtest/gtest.h>

#include "analysis/analysis_fixture.h"
#include "deliverables/deliverables_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace analysistest;

const char* kKey = dlvtest::kKey;

// One table drives all five commands. Each row is called once, and the newest recorded engine run
// must match it in arguments and standard input.
TEST(FilingCommands, FlagsAndInputsOfEachRequest) {
  ToolEngine e;
  testsupport::TempDir out;
  const std::string dir = (out / "卷宗").string();
  Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(), dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  const Json vlm = {{"provider", "openai_compatible"}, {"model", dlvtest::kModel},
                    {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", kKey}};
  struct Case {
    const char* command;
    Json req;
    std::vector<std::string> tail;
    std::string stdin_text;  // compact JSON, or "" for none
  };
  const Case cases[] = {
      {"propose_case_filing", {{"case_id", " c404 "}}, {"filing-propose", "--case-id", " c404 "}, ""},
      {"propose_case_filing",
       {{"case_id", "c1"}, {"profile", "  civil  "}, {"lang", "\u3000en\t"}, {"side", "na"}, {"minimal", true}},
       {"filing-propose", "--case-id", "c1", "--profile", "civil", "--lang", "en", "--side", "na", "--minimal"}, ""},
      {"propose_case_filing", {{"case_id", "c1"}, {"profile", "   "}, {"lang", ""}, {"side", nullptr}, {"minimal", false}},
       {"filing-propose", "--case-id", "c1"}, ""},
      {"propose_case_filing", {"c1", nullptr, "zh", nullptr, nullptr}, {"filing-propose", "--case-id", "c1", "--lang", "zh"}, ""},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", dir + " "}},
       {"filing-export", "--case-id", "c1", "--target-dir", dir + " ", "--config-stdin"}, "{}"},
      {"export_case_folders",
       {{"case_id", "c1"}, {"target_dir", dir}, {"side", " plaintiff"}, {"minimal", true}, {"include_source", false},
        {"overrides", {{"folder_overrides", {{"d1", "05"}}}}}},
       {"filing-export", "--case-id", "c1", "--target-dir", dir, "--config-stdin", "--side", "plaintiff", "--minimal",
        "--md-only"},
       R"({"folder_overrides":{"d1":"05"}})"},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", dir}, {"include_source", true}, {"overrides", Json::array()}},
       {"filing-export", "--case-id", "c1", "--target-dir", dir, "--config-stdin"}, "[]"},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", dir}, {"include_source", nullptr}, {"overrides", "x"}},
       {"filing-export", "--case-id", "c1", "--target-dir", dir, "--config-stdin"}, "\"x\""},
      {"audit_case_folder", {{"target_dir", dir}}, {"filing-audit", "--target-dir", dir}, ""},
      {"audit_case_folder", {{"target_dir", "/"}, {"write_report", false}}, {"filing-audit", "--target-dir", "/"}, ""},
      {"audit_case_folder", {{"target_dir", dir}, {"lang", " ja "}, {"write_report", true}},
       {"filing-audit", "--target-dir", dir, "--lang", "ja", "--write-report"}, ""},
      {"export_semantic_folders", {{"case_id", "c9"}, {"target_dir", dir}, {"custom_folders", nullptr}, {"items", {1}}},
       {"semantic-organize-export", "--case-id", "c9", "--target-dir", dir, "--config-stdin"},
       R"({"custom_folders":null,"include_source":true,"instruction":"","items":[1],"plan_summary":""})"},
      {"export_semantic_folders",
       {"c1", dir, {{"f", 1}}, Json::array(), " 摘要 ", "按时间", false},
       {"semantic-organize-export", "--case-id", "c1", "--target-dir", dir, "--config-stdin"},
       R"({"custom_folders":{"f":1},"include_source":false,"instruction":"按时间","items":[],"plan_summary":" 摘要 "})"},
      {"generate_case_graph", {{"case_id", "c1"}},
       {"case-graph", "--case-id", "c1", "--config-stdin"},
       Json{{"vlm", vlm}, {"options", {{"thinking", "disabled"}}}}.dump()},
      {"generate_case_graph", {{"case_id", "c1"}, {"thinking", ""}, {"force", true}},
       {"case-graph", "--case-id", "c1", "--config-stdin", "--force"},
       Json{{"vlm", vlm}, {"options", {{"thinking", ""}}}}.dump()},
      {"generate_case_graph", {"c1", nullptr, false}, {"case-graph", "--case-id", "c1", "--config-stdin"},
       Json{{"vlm", vlm}, {"options", {{"thinking", "disabled"}}}}.dump()},
  };
  for (const auto& c : cases) {
    auto r = cmd.call(c.command, {{"req", c.req}});
    ASSERT_TRUE(r) << c.command << " " << c.req.dump() << ": " << r.error();
    // The newest record belongs to this row as long as each command starts one run; the total
    // after the loop confirms that there were no extra ones.
    const Json call = e.calls().back();
    EXPECT_EQ(Json(*r), (Json{{"engine", c.tail[0]}})) << c.command;
    EXPECT_EQ(e.tail(call), c.tail) << c.command << " " << c.req.dump();
    EXPECT_EQ(call["pp"], nullptr) << c.command;
    const std::string got_stdin = call["stdin"];
    // Parsing and dumping again evens out spacing and key order, so the rows can state compact
    // JSON with sorted keys. Empty input is kept away from the parser, which would throw on it.
    EXPECT_EQ(got_stdin.empty() ? "" : Json::parse(got_stdin).dump(), c.stdin_text) << c.command;
    EXPECT_EQ(call["argv"][2], "--vault-root") << "every call passes the data root";
    // Command lines can be read by other processes, so the API key must not appear there; the
    // graph command sends it on standard input inside vlm.
    for (const auto& a : call["argv"]) EXPECT_EQ(a.get<std::string>().find(kKey), std::string::npos);
  }
  EXPECT_EQ(e.calls().size(), std::size(cases));
}

// The settings hold no profile and the engine records its runs, so the messages show which check
// comes first and the record shows that nothing was started.
TEST(FilingCommands, RelativeAndBroadTargetsRefusedWithExportMessagesBeforeAnyRun) {
  ToolEngine e;
  state::VlmSettings none;
  none.profiles.clear();
  Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(), none);
  const std::string home = getenv("HOME") ? getenv("HOME") : "/root";
  const std::string broad = "导出目标文件夹范围过大，请选择具体的文件夹: ";
  const std::string relative = "文件夹路径必须是绝对路径（不接受相对路径）: ";
  const std::string inside = (e.root() / "exports").string();
  struct Case { const char* command; Json req; std::string want; };
  // For the audit, / is refused once write_report is true. The graph looks up the case before the
  // settings: "c1 " is not trimmed and counts as an unknown case, while c1 gets as far as the
  // missing profile. A field that is present but null, as custom_folders is when written {},
  // passes the argument check; leaving it out gives invalid args. Types are strict: "yes" and 1
  // are not accepted as booleans.
  const Case cases[] = {
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", "/"}}, "导出实体案卷失败: " + broad + "/"},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", home}}, "导出实体案卷失败: " + broad + home},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", e.root().string()}},
       "导出实体案卷失败: " + broad + e.root().string()},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", inside}}, "导出实体案卷失败: " + broad + inside},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", "卷宗/导出"}}, "导出实体案卷失败: " + relative + "卷宗/导出"},
      {"export_semantic_folders", {{"case_id", "c1"}, {"target_dir", "/tmp"}, {"custom_folders", {}}, {"items", {}}},
       "导出自定义语义目录失败: " + broad + "/tmp"},
      {"export_semantic_folders", {{"case_id", "c1"}, {"target_dir", "out"}, {"custom_folders", {}}, {"items", {}}},
       "导出自定义语义目录失败: " + relative + "out"},
      {"audit_case_folder", {{"target_dir", "/"}, {"write_report", true}}, "案卷体检失败: " + broad + "/"},
      {"generate_case_graph", {{"case_id", "c1 "}}, "案件不存在: c1 "},
      {"generate_case_graph", {{"case_id", "c1"}}, "尚未配置任何算力方案"},
      {"export_case_folders", {{"case_id", "c1"}}, "invalid args"},
      {"export_case_folders", {{"case_id", "c1"}, {"target_dir", Json::array()}}, "invalid args"},
      {"export_semantic_folders", {{"case_id", "c1"}, {"target_dir", "/x/y"}, {"items", {}}}, "invalid args"},
      {"export_semantic_folders", {{"case_id", "c1"}, {"target_dir", "/x/y"}, {"custom_folders", {}}}, "invalid args"},
      {"audit_case_folder", {{"write_report", true}}, "invalid args"},
      {"propose_case_filing", {{"case_id", "c1"}, {"minimal", "yes"}}, "invalid args"},
      {"generate_case_graph", {{"case_id", "c1"}, {"force", 1}}, "invalid args"},
  };
  for (const auto& c : cases) {
    const std::string got = text_of(cmd.call(c.command, {{"req", c.req}}));
    EXPECT_TRUE(got.starts_with(c.want)) << c.command << " " << c.req.dump() << ": " << got;
  }
  // One engine serves all the rows, so an empty record proves that none of these refusals came
  // after a start.
  EXPECT_TRUE(e.calls().empty());
}

// Covers three ways a run can fail: a non-zero exit, output that does not parse, and an
// interpreter that cannot be started. The prefix tells the user which command failed and at which
// stage.
TEST(FilingCommands, EngineFailuresBecomeEachOperationsMessages) {
  testsupport::TempDir out;
  const Json propose{{"req", {{"case_id", "c1"}}}};
  const Json exp{{"req", {{"case_id", "c1"}, {"target_dir", (out / "t").string()}}}};
  const Json audit{{"req", {{"target_dir", (out / "t").string()}}}};
  // custom_folders and items are null but present, which is enough to pass the argument check and
  // reach the engine.
  const Json sem{{"req", {{"case_id", "c1"}, {"target_dir", (out / "t").string()}, {"custom_folders", {}}, {"items", {}}}}};
  const Json graph{{"req", {{"case_id", "c1"}}}};
  struct Case { const char* sub; Json plan; const char* command; Json args; std::string want; bool exact; };
  // After a non-zero exit the message is the prefix plus the trimmed error text: "\n no such
  // folder \n" loses its edges, "a\nb" keeps its inner line break, and no error text leaves the
  // bare prefix. Otherwise the output must be one whole JSON value, so "{} log" fails although it
  // begins with valid JSON, and so does empty output.
  const Case cases[] = {
      {"filing-propose", {{"code", 2}}, "propose_case_filing", propose, "生成归位预案失败: ", true},
      {"filing-propose", {{"out", "{} log"}}, "propose_case_filing", propose, "解析归位预案 JSON 失败: ", false},
      {"filing-export", {{"code", 1}, {"err", "\n no such folder \n"}}, "export_case_folders", exp,
       "导出实体案卷失败: no such folder", true},
      {"filing-export", {{"out", ""}}, "export_case_folders", exp, "解析实体案卷导出结果失败: ", false},
      {"filing-audit", {{"code", 3}, {"err", "a\nb"}}, "audit_case_folder", audit, "案卷体检失败: a\nb", true},
      {"filing-audit", {{"out", "[1,"}}, "audit_case_folder", audit, "解析案卷体检结果失败: ", false},
      {"semantic-organize-export", {{"code", 1}}, "export_semantic_folders", sem, "导出自定义语义目录失败: ", true},
      {"semantic-organize-export", {{"out", "x"}}, "export_semantic_folders", sem, "解析自定义语义目录导出结果失败: ", false},
      {"case-graph", {{"code", 1}, {"err", " boom "}}, "generate_case_graph", graph, "生成案件关系图失败: boom", true},
  };
  // A new engine for each row keeps one row's plan from reaching the next.
  for (const auto& c : cases) {
    ToolEngine e;
    e.plan({{c.sub, c.plan}});
    Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(), dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
    const std::string got = text_of(cmd.call(c.command, c.args));
    // Parse failures end in the parser's own wording, so those rows check the prefix and that
    // something follows it; the others compare the whole text.
    if (c.exact) EXPECT_EQ(got, c.want) << c.sub;
    else {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_GT(got.size(), c.want.size()) << "the reader's reason follows: " << got;
    }
  }
  // The graph's parse failure carries the whole output; a missing interpreter the start prefix.
  ToolEngine e;
  // The progress line makes the output invalid as a whole, and the command does not search it for
  // the {} part. The message quotes it untrimmed, final line break included.
  e.plan({{"case-graph", {{"out", "progress 1/2\n{}\n"}}}});
  Commands cmd(e.root(), e.db(), testsupport::ScriptedEngine::python(), dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  const std::string got = text_of(cmd.call("generate_case_graph", graph));
  EXPECT_TRUE(got.starts_with("解析案件关系图失败: ")) << got;
  EXPECT_TRUE(got.ends_with(" (progress 1/2\n{}\n)")) << got;
  Commands missing(e.root(), e.db(), "/nonexistent/python3", dlvtest::drafting_settings("http://127.0.0.1:9/v1"));
  const std::pair<const char*, std::pair<Json, const char*>> starts[] = {
      {"propose_case_filing", {propose, "启动案卷归位预案脚本失败: "}},
      {"export_case_folders", {exp, "启动标准案卷导出失败: "}},
      {"audit_case_folder", {audit, "启动案卷体检脚本失败: "}},
      {"export_semantic_folders", {sem, "启动自定义语义目录导出失败: "}},
      {"generate_case_graph", {graph, "启动关系图生成失败: "}},
  };
  // Error 2 is ENOENT, the system's answer for a path that does not exist. The text after the
  // prefix is the same for all five commands.
  for (const auto& [command, rest] : starts)
    EXPECT_EQ(text_of(missing.call(command, rest.first)), std::string(rest.second) + "No such file or directory (os error 2)");
}

}  // namespace
