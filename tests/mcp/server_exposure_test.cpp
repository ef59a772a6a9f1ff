// What the engine's MCP server lets a client see of the vault, over
// standard input and output: the per-case switches, "local_only" cases,
// documents of another case, redaction, and queries that carry the
// full-text engine's own syntax.
#include "server_fixture.h"
#include "util/text.h"

namespace {

using namespace mcptest;

// Two ways to the same vault: hit_blocks asks the server over standard input and output, where the
// caller counts as local, while remote_call builds the handler itself so that it can pass
// Caller(local=False).
class ExposureTest : public ServerTest {
 protected:
  std::vector<std::string> hit_blocks(const std::string& case_id, const std::string& query) const {
    // The ids keep the server's order and any duplicates, so comparing them with a list checks
    // order and count too.
    const Json r = call_json("search_evidence", {{"case_id", case_id}, {"query", query}});
    std::vector<std::string> ids;
    for (const auto& h : r["hits"]) ids.push_back(h["block_id"]);
    return ids;
  }
  // Runs the server's own handler with a caller from another machine.
  Json remote_call(const std::string& tool, const Json& arguments) const {
    // Under -c, sys.argv[0] is "-c" itself, so root, the database path and the message arrive as
    // argv[1] to argv[3]. The path insert lets core be imported from the copy under root.
    const std::string script =
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from core.mcp_service.mcp_protocol import Caller, McpServer\n"
        "msg = json.loads(sys.argv[3])\n"
        "print(json.dumps(McpServer(sys.argv[2]).handle(msg, Caller(local=False)).answer))\n";
    proc_util::Command cmd(python());
    cmd.arg("-c").arg(script).arg(root.string()).arg(db.string());
    cmd.arg(rpc(7, "tools/call", {{"name", tool}, {"arguments", arguments}}).dump());
    cmd.out = cmd.err = proc_util::Stdio::Pipe;
    cmd.in = proc_util::Stdio::Null;
    auto child = proc_util::spawn(cmd);
    auto out = proc_util::run_bounded(*child, "", std::chrono::seconds(60), 1u << 20);
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "");
    return out ? Json::parse(out->out)["result"] : Json();
  }
};

TEST_F(ExposureTest, CasesAreServedOnlyWhileOpen) {
  const Json listed = call_json("list_cases", Json::object());
  std::vector<std::string> ids;
  for (const auto& c : listed["cases"]) ids.push_back(c["id"]);
  // This order matches created_at in the fixture, newest first: 2024-01-03, 2024-01-01,
  // 2023-12-31. If c_closed (2024-01-02) were listed it would come second. Tests that pick a case
  // by index depend on this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"c_open", "c_local", "c_redact"})) << "switched off: left out";
  // d_loan has two pages and d_rate one, hence 2 documents and 3 pages.
  EXPECT_EQ(listed["cases"][0]["doc_count"], 2);
  EXPECT_EQ(listed["cases"][0]["page_count"], 3);
  EXPECT_EQ(listed["cases"][0]["redaction_status"], "off");

  // A closed case answers exactly as an unknown one, for every case tool.
  struct Case {
    const char* tool;
    Json args;
    std::string message;
  };
  // The text for c_closed and for the made-up "nope" differs just in the echoed id, so a client
  // can't learn from it that a closed case exists. The last two rows use real ids from other
  // cases, so a lookup by document or page id alone would wrongly succeed.
  const Case cases[] = {
      {"search_evidence", {{"case_id", "c_closed"}, {"query", "借款"}}, "案件未开放 MCP 访问或不存在: c_closed"},
      {"search_evidence", {{"case_id", "nope"}, {"query", "借款"}}, "案件未开放 MCP 访问或不存在: nope"},
      {"list_documents", {{"case_id", "c_closed"}}, "案件未开放 MCP 访问或不存在: c_closed"},
      {"read_document", {{"case_id", "c_closed"}, {"doc_id", "d_closed"}}, "案件未开放 MCP 访问或不存在: c_closed"},
      {"read_page", {{"case_id", "c_closed"}, {"page_id", "p_closed1"}}, "案件未开放 MCP 访问或不存在: c_closed"},
      // Another case's document or page through an open case.
      {"read_document", {{"case_id", "c_open"}, {"doc_id", "d_closed"}}, "文档不存在或不属于该案件: d_closed"},
      {"read_page", {{"case_id", "c_open"}, {"page_id", "p_local1"}}, "页面不存在或不属于该案件: p_local1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    auto [text, is_error] = call_tool(c.tool, c.args);
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, c.message);
  }
  // Switching the case on opens it at once: nothing is cached.
  exec("UPDATE cases SET mcp_enabled = 1 WHERE id = 'c_closed'");
  EXPECT_EQ(hit_blocks("c_closed", "借款记录"), std::vector<std::string>{"b4"});
}

TEST_F(ExposureTest, LocalOnlyCaseIsHiddenFromOtherMachines) {
  EXPECT_EQ(hit_blocks("c_local", "借款记录"), std::vector<std::string>{"b5"}) << "standard input and output is local";
  const Json listed = remote_call("list_cases", Json::object());
  const std::string text = listed["content"][0]["text"];
  // The listing is JSON inside a text field; the ids are plain ASCII, so a search of the raw text
  // finds them. The check for c_open guards against passing on an empty or failed listing.
  EXPECT_EQ(text.find("c_local"), std::string::npos) << text;
  EXPECT_NE(text.find("c_open"), std::string::npos);
  const Json search = remote_call("search_evidence", {{"case_id", "c_local"}, {"query", "借款记录"}});
  EXPECT_EQ(search["isError"], true);
  // Same wording as for a closed or unknown case, so the refusal doesn't reveal that the case
  // exists but is local.
  EXPECT_EQ(search["content"][0]["text"], "案件未开放 MCP 访问或不存在: c_local");
}

TEST_F(ExposureTest, QueriesAreLiteralPhrases) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> blocks;
  };
  // Each syntax row would give other blocks if its syntax took effect. OR would find b1 (张三) and
  // b3 (利率); 借* and the column filter would find b1. As SQL LIKE wildcards, 0% would also match
  // the 2023 in b1, and 0_ would match both b1 and b3. Read literally, 0% is just in b3's "10%"
  // and 0_ is nowhere.
  const Case cases[] = {
      {"plain", "借款", {"b1"}},
      {"an operator word is text", "承诺 AND 按期", {"b2"}},
      {"operators without their text find nothing", "张三 OR 利率", {}},
      {"quotes are text", "\"全部\"", {"b2"}},
      {"prefix star", "借*", {}},
      {"column filter", "content_text:借款", {}},
      {"two characters with a percent sign", "0%", {"b3"}},
      {"two characters with an underscore", "0_", {}},
      {"one character", "按", {"b2"}},
      {"case ignored", "and", {"b2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hit_blocks("c_open", c.query), c.blocks);
  }
  // A query of spaces is an error, not an empty list of hits, so a client can tell it from a
  // search that found nothing.
  auto [blank, is_error] = call_tool("search_evidence", {{"case_id", "c_open"}, {"query", "  "}});
  EXPECT_TRUE(is_error);
  EXPECT_EQ(blank, "检索词不能为空");
}

TEST_F(ExposureTest, RedactedCaseShowsOnlyTokens) {
  const Json listed = call_json("list_cases", Json::object());
  // Third in the listing because c_redact has the oldest created_at of the three cases served.
  const Json& c = listed["cases"][2];
  EXPECT_EQ(c["id"], "c_redact");
  EXPECT_EQ(c["name"], "[人物_A2B3]与王五合同纠纷");
  EXPECT_EQ(c["mcp_redact"], true);
  EXPECT_EQ(c["redaction_rules_count"], 1) << "enabled rules only";
  EXPECT_EQ(c["redaction_status"], "on");

  // Stored as 张三（三哥）向王五借款，李四作保。 Rule red_1 turns both the name and its alias into one token. 李四
  // stays because red_2 is disabled, and 王五 stays because no rule names him.
  const std::string redacted = "[人物_A2B3]（[人物_A2B3]）向王五借款，李四作保。";
  const Json page = call_json("read_page", {{"case_id", "c_redact"}, {"page_id", "p_redact1"}});
  EXPECT_EQ(page["text"], redacted) << "the alias gets its rule's token; a disabled rule is not applied";
  EXPECT_EQ(page["doc_title"], "[人物_A2B3]的借条");
  EXPECT_EQ(call_json("list_documents", {{"case_id", "c_redact"}})["documents"][0]["title"], "[人物_A2B3]的借条");
  EXPECT_EQ(call_json("read_document", {{"case_id", "c_redact"}, {"doc_id", "d_redact"}})["pages"][0]["text"],
            redacted);

  const Json found = call_json("search_evidence", {{"case_id", "c_redact"}, {"query", "王五借款"}});
  ASSERT_EQ(found["count"], 1);
  EXPECT_EQ(found["hits"][0]["snippet"], redacted) << "the whole block is redacted before the snippet is cut";
  // The first three queries occur in the stored text but hold a name that redaction hides; a hit
  // would confirm the name to the client, so none may come back. The last has no hidden name and
  // must still find b6, which shows that search in the case works at all.
  for (const char* q : {"张三", "三哥", "张三（", "向王五借款"}) {
    SCOPED_TRACE(q);
    const bool holds_original = std::string(q) != "向王五借款";
    EXPECT_EQ(hit_blocks("c_redact", q).empty(), holds_original);
  }
  // Switching redaction off shows the text as stored.
  exec("UPDATE cases SET mcp_redact = 0 WHERE id = 'c_redact'");
  // The same query found nothing while redaction was on, so the earlier empty result came from
  // redaction and not from a missing block.
  EXPECT_EQ(hit_blocks("c_redact", "张三"), std::vector<std::string>{"b6"});
}

TEST_F(ExposureTest, RedactedCaseWhoseRulesCannotBeReadIsNeverServedInTheClear) {
  exec("DROP TABLE case_redaction_entries");
  std::vector<std::string> ids;
  // Losing the rules must not fail the whole listing: the call succeeds and just the case that
  // needs them is left out.
  const auto [listed, listed_error] = call_tool("list_cases", Json::object());
  ASSERT_FALSE(listed_error) << listed;
  const Json cases = util::parse_json_lenient(listed);
  for (const auto& c : cases["cases"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c_open", "c_local"}));
  for (const char* tool : {"read_page", "search_evidence", "list_documents"}) {
    SCOPED_TRACE(tool);
    // One argument set serves all three tools: read_page needs page_id and search_evidence needs
    // query. The case check has to refuse before any of them returns text.
    auto [text, is_error] = call_tool(tool, {{"case_id", "c_redact"}, {"page_id", "p_redact1"}, {"query", "王五"}});
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, "案件已开启 MCP 脱敏，但脱敏规则无法读取: c_redact");
  }
}

TEST_F(ExposureTest, LongDocumentIsReadInPieces) {
  // Three pages of 40 KiB each: two fit in the 100 KiB limit.
  const std::string page_text(40 * 1024, 'x');
  exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('d_long', 'c_open', '长文档');");
  for (int i = 1; i <= 3; ++i)
    exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('pl" + std::to_string(i) +
         "', 'c_open', 'd_long', " + std::to_string(i) + ");"
         "INSERT INTO blocks (id, case_id, doc_id, page_id, content_text) VALUES ('bl" + std::to_string(i) +
         "', 'c_open', 'd_long', 'pl" + std::to_string(i) + "', '" + page_text + "');");
  // The pages are ASCII, one byte a character: two make 81920 bytes, under the limit of 102400,
  // and a third would make 122880. So the reply stops after page 2 and names page 3 as the place
  // to go on.
  const Json first = call_json("read_document", {{"case_id", "c_open"}, {"doc_id", "d_long"}});
  EXPECT_EQ(first["pages"].size(), 2u);
  EXPECT_EQ(first["next_page"], 3);
  const Json rest = call_json("read_document", {{"case_id", "c_open"}, {"doc_id", "d_long"}, {"start_page", 3}});
  EXPECT_EQ(rest["pages"].size(), 1u);
  EXPECT_TRUE(rest["next_page"].is_null());

  // One page over the limit is cut on a character boundary.
  exec("UPDATE blocks SET content_text = replace(printf('%.*c', 40960, 'x'), 'x', '案') WHERE id = 'bl1'");
  // 案 takes three bytes in UTF-8, so page 1 now holds 40960 * 3 = 122880 bytes and exceeds the
  // limit alone. It is returned cut, not left out, or a reader could never get past it.
  const Json cut = call_json("read_document", {{"case_id", "c_open"}, {"doc_id", "d_long"}});
  ASSERT_EQ(cut["pages"].size(), 1u);
  EXPECT_EQ(cut["truncated"], true);
  // Reading goes on at the next page; the cut-off rest of page 1 is not offered again.
  EXPECT_EQ(cut["next_page"], 2);
  const std::string text = cut["pages"][0]["text"];
  EXPECT_LE(text.size(), 100u * 1024);
  EXPECT_TRUE(util::is_valid_utf8(text));
  // A cut on a character boundary gives up at most two bytes: 102400 = 3 * 34133 + 1, so 34133
  // characters fill 102399 bytes. The lower bound catches a cut made earlier than needed.
  EXPECT_GT(text.size(), 100u * 1024 - 3);
}

}  // namespace
