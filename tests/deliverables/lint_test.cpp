// The engine's formal checks of a deliverable, through lint_deliverable and
// the real engine: which rules fire, on which line, and what passes.
#include <gtest/gtest.h>

#include "deliverables/deliverables_fixture.h"

namespace {

using namespace dlvtest;

// Fourteen lines that must raise nothing, with several near misses: the count restarts at 1 under
// the second bracketed heading, "1.5%" looks like an item number, and the row of underscores looks
// like a blank to fill in.
constexpr const char* kComplaint =
    "# 民事起诉状\n"
    "原告：张三\n"
    "## 诉讼请求\n"
    "一、判令被告偿还借款 100,000 元；\n"
    "二、判令被告承担诉讼费用。\n"
    "## 事实与理由\n"
    "（一）借款经过\n"
    "1. 2023 年 3 月签约；\n"
    "2. 次日转账，利率 1.5% 。\n"
    "（二）催收经过\n"
    "1. 多次催收。\n"
    "___\n"
    "此致\n"
    "北京市朝阳区人民法院\n";

// "rule@line" for each issue (line "-" when null), in order.
std::vector<std::string> issues_of(const util::OrderedJson& answer) {
  std::vector<std::string> out;
  for (const auto& i : answer["issues"])
    out.push_back(i["rule"].get<std::string>() + "@" + (i["line"].is_null() ? "-" : std::to_string(i["line"].get<int>())));
  return out;
}

TEST(DeliverableLint, RulesPerKind) {
  importtest::EngineRoot e;
  Commands cmd(e.root(), e.db_path());
  std::string gaps = kComplaint;
  gaps.replace(gaps.find("二、"), 6, "三、");
  gaps.replace(gaps.find("## 事实与理由"), std::string("## 事实与理由").size(), "## 理由");
  gaps += "具状人：XXX\n落款：【日期】 待补充\n";
  struct Case { const char* kind; std::string content; Json table_rows; bool passed; std::vector<std::string> issues; };
  // Blank content reports only empty_content, not the missing sections too. The defense passes
  // without Markdown headings and with 和 in place of 与. A catalog's table may come from the
  // Markdown or from tableRows: rows numbered 1 then 3 leave a gap, a blank purpose is a
  // table_cell issue, and a header row of two names lacks a column.
  const Case cases[] = {
      {"complaint", kComplaint, nullptr, true, {}},
      {"complaint", gaps, nullptr, false,
       {"required_section@-", "placeholder@15", "placeholder@16", "placeholder@16", "numbering_gap@5"}},
      {"complaint", " \n", nullptr, false, {"empty_content@-"}},
      {"defense", "答辩人：李四\n答辩意见：\n事实和理由：无\n此致", nullptr, true, {}},
      {"cross_exam", "对证据一的真实性、合法性无异议。", nullptr, false, {"required_section@-"}},
      {"lawyer_letter", "# 律师函\n致：某某公司\n请于七日内付款。", nullptr, true, {}},
      {"evidence_catalog", "# 证据目录\n| 序号 | 证据名称 | 证明目的 |\n|---|---|---|\n| 1 | 合同 | 借款 |", nullptr, true, {}},
      {"evidence_catalog", "# 证据目录", Json::parse(R"([{"no": 1, "name": "合同", "purpose": "借款"},
                                                        {"no": 3, "name": "转账记录", "purpose": " "}])"),
       false, {"table_cell@-", "numbering_gap@-"}},
      {"evidence_catalog", "# 证据目录", Json::parse(R"([["序号", "证据名称"], ["1", "合同"]])"), false,
       {"table_columns@-"}},
      {"evidence_catalog", "# 证据目录\n无表格", nullptr, false, {"table_missing@-"}},
  };
  for (const auto& c : cases) {
    Json args{{"caseId", "c1"}, {"docKind", c.kind}, {"contentMarkdown", c.content}};
    // A null here means the argument is left out of the call, not sent as null.
    if (!c.table_rows.is_null()) args["tableRows"] = c.table_rows;
    auto r = cmd.call("lint_deliverable", args);
    ASSERT_TRUE(r) << c.kind << ": " << r.error();
    EXPECT_EQ((*r)["doc_kind"], c.kind);
    EXPECT_EQ((*r)["passed"], c.passed) << c.content;
    EXPECT_EQ(issues_of(*r), c.issues) << c.content << "\n" << r->dump();
  }
  auto missing = cmd.call("lint_deliverable", {{"caseId", "c1"}, {"docKind", "complaint"}, {"contentMarkdown", gaps}});
  ASSERT_TRUE(missing);
  // Indexes 0 and 4 follow the order expected for the same text above: the missing section first,
  // the numbering gap last.
  EXPECT_EQ((*missing)["issues"][0]["message"], "缺少「事实与理由」部分");
  EXPECT_EQ((*missing)["issues"][4]["message"], "第 5 行编号不连续：「一、」之后是「三、」");
  // Finding the text at position 0 makes this a prefix check. An unknown kind fails the command
  // instead of being listed as an issue.
  EXPECT_EQ(text_of(cmd.call("lint_deliverable", {{"caseId", "c1"}, {"docKind", "memo"}, {"contentMarkdown", "x"}}))
                .find("格式规范体检失败: deliverable-lint: unknown doc_kind 'memo'"),
            0u);
}

}  // namespace
