// The real engine drafting against a fake chat-completions service on
// loopback: what the model is asked, what is stored, and how failures read.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "deliverables/deliverables_fixture.h"
#include "support/fake_http.h"
#include "util/text.h"

namespace {

using namespace dlvtest;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// The trailing newline matters: the stored draft is compared with the trimmed text, so a draft
// kept verbatim would fail. The claim sentence is also what the revision prompt is searched for
// later, and it appears in no other text of the rig.
constexpr const char* kDraft = "# 民事起诉状\n\n原告：张三\n\n## 诉讼请求\n\n一、判令被告李四偿还借款 100,000 元。\n";

// The real engine on a vault whose case c1 has parties, a timeline, an
// amount and one document, with the fake service as its model endpoint.
class DraftingRig {
 public:
  // Members are built in the order they are declared, whatever this list says. The vault root and
  // the HTTP service stand before `cmd`, so both exist when its paths and endpoint URL are read
  // here.
  DraftingRig() : cmd(e.root(), e.db_path(), testsupport::ScriptedEngine::python(), drafting_settings(http.url() + "/v1")) {
    // The UPDATE relies on the fixture having created c1. Each row is there to be looked for in a
    // prompt: the finance row holds cents, so 10000000 has to read as 100,000.00 CNY. The
    // exception is p3, whose role is 'excluded' and who must stay out. Case c2 exists so that a
    // draft can be asked for under the wrong case.
    e.exec(
        "UPDATE cases SET security_level = 'local_only', case_number = '(2024)京0105民初1号' WHERE id = 'c1';"
        "INSERT INTO cases (id, name) VALUES ('c2', 'Other');"
        "INSERT INTO entities_persons (id, case_id, name, person_role, is_our_client) VALUES "
        "('p1', 'c1', '张三', 'plaintiff', 1), ('p2', 'c1', '李四', 'defendant', 0), ('p3', 'c1', '路人甲', 'excluded', 0);"
        "INSERT INTO entities_events (id, case_id, event_date_raw, event_date_sort, event_title, event_summary) VALUES "
        "('e1', 'c1', '2023年3月1日', '2023-03-01', '签订借款合同', '双方约定借款十万元');"
        "INSERT INTO entities_finance (id, case_id, trans_date, payer_name, payee_name, amount_cents, currency) VALUES "
        "('f1', 'c1', '2023-03-02', '张三', '李四', 10000000, 'CNY');"
        "INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', '借款合同');"
        "INSERT INTO blocks (id, case_id, doc_id, block_index, content_text) VALUES "
        "('b1', 'c1', 'd1', 0, '出借人张三向借款人李四出借人民币壹拾万元整。');");
    answer_with(kDraft);
  }
  // The service answers every well-formed request with `content`.
  void answer_with(std::string content, int tokens = 321) {
    // Tests call this again to change the answer, so a later route for the same path has to
    // replace the earlier one. Content and token count are captured by value because the handler
    // runs long after this call has returned.
    http.route("POST", "/v1/chat/completions", [this, content, tokens](const FakeRequest& r) {
      auto body = Json::parse(r.body);
      std::string prompt;
      // The messages are joined into one text, so the tests can look for a fact without depending
      // on which message carries it.
      for (const auto& m : body["messages"]) prompt += m["content"].get<std::string>();
      {
        // The lock covers only the append. The prompt is recorded before the checks below, so a
        // request that is then refused still counts in prompts().
        std::lock_guard<std::mutex> l(mutex_);
        prompts_.push_back(prompt);
      }
      // These checks turn a badly built request into a failed command: a wrong bearer key gives
      // 401, another model name 404, and a prompt lacking either party 400. A test that gets its
      // draft has therefore also shown that key, model and parties were sent.
      if (r.header("authorization") != std::string("Bearer ") + kKey) return FakeResponse(401, R"({"error":{}})");
      if (body["model"] != kModel) return FakeResponse(404, R"({"error":{"code":"model_not_found"}})");
      if (prompt.find("张三") == std::string::npos || prompt.find("李四") == std::string::npos)
        return FakeResponse(400, R"({"error":{"code":"parties_missing"}})");
      // The answered model name differs from the one requested, which lets tests see that model_id
      // is taken from the answer. The counts add up to `tokens`: the default 321 is 300 + 21, and
      // a value under 300 would make completion_tokens negative. The extra braces around the
      // choice make `choices` an array of one object.
      Json answer = {{"model", "chat-llm-0520"},
                     {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
                     {"usage", {{"prompt_tokens", 300}, {"completion_tokens", tokens - 300}, {"total_tokens", tokens}}}};
      return FakeResponse(200, answer.dump());
    });
  }
  // Stores version 1 through the ordinary save command, without asking the model. Its party, note
  // and table values are distinctive, so a later draft can be checked for carrying them over or
  // putting them in the prompt.
  std::string save_first() {
    Json first = DeliverableVault::save(cmd, {{"case_id", "c1"}, {"doc_kind", "complaint"}, {"title", "民事起诉状"},
                                              {"stance", "plaintiff"}, {"client_party", "张三"},
                                              {"opposing_party", "李四"}, {"strategy_note", "强调转账凭证"},
                                              {"content_markdown", "律师手写的初稿"}, {"table_rows", {{1}}}});
    return first["id"];
  }
  // Counts over all cases, so a row written under the wrong case would show as well.
  std::int64_t rows() const { return e.count("SELECT COUNT(*) FROM case_deliverables"); }
  std::vector<std::string> prompts() {
    // Returns a copy taken under the lock, so the caller can read it while the service's thread
    // goes on appending.
    std::lock_guard<std::mutex> l(mutex_);
    return prompts_;
  }

 private:
  // Declared first: the service's thread uses them until it stops.
  std::mutex mutex_;
  std::vector<std::string> prompts_;

 public:
  // Destruction runs in reverse: the commands go first, then the service, and the vault root they
  // work on goes last of the three.
  importtest::EngineRoot e;
  testsupport::FakeHttpServer http;
  Commands cmd;
};

TEST(EngineDrafting, OutlineAsksWithTheCaseAndAnswersCheckedJson) {
  DraftingRig rig;
  // The answer is untidy in three ways: it sits in a Markdown fence, one point is only a blank,
  // and the second section has no points. The expected outline has no fence, drops the blank point
  // and gives the second section an empty array.
  rig.answer_with("```json\n{\"title\": \"民事起诉状\", \"sections\": [{\"heading\": \"诉讼请求\", \"points\": "
                  "[\"偿还借款\", \" \"]}, {\"heading\": \"事实与理由\"}]}\n```", 400);
  auto r = rig.cmd.call("generate_deliverable_outline",
                        {{"caseId", "c1"}, {"params", {{"doc_kind", "complaint"}, {"focus", "利息"}}}});
  ASSERT_TRUE(r) << r.error();
  // Converting to Json before comparing leaves key order out of the check.
  EXPECT_EQ(Json(*r), Json::parse(R"({"doc_kind": "complaint", "model_id": "chat-llm-0520", "total_tokens": 400,
      "outline": {"title": "民事起诉状", "sections": [{"heading": "诉讼请求", "points": ["偿还借款"]},
                                                   {"heading": "事实与理由", "points": []}]}})"));
  ASSERT_EQ(rig.prompts().size(), 1u);
  const std::string prompt = rig.prompts()[0];
  // The list mixes the standard headings, the seeded rows, the document's text and the `focus`
  // parameter. For p1, role and client flag are joined in one bracket after the name, while p2
  // gets the role alone.
  for (const char* part : {"民事起诉状", "诉讼请求", "事实与理由", "(2024)京0105民初1号", "张三（原告/申请人，我方委托人）",
                           "李四（被告/被申请人）", "签订借款合同", "100,000.00 CNY", "【借款合同】", "壹拾万元", "华信律师事务所 王明",
                           "利息"})
    EXPECT_NE(prompt.find(part), std::string::npos) << part;
  EXPECT_EQ(prompt.find("路人甲"), std::string::npos);
  // An outline is only returned to the caller; nothing is stored until a draft is made.
  EXPECT_EQ(rig.rows(), 0);
}

TEST(EngineDrafting, DraftAndRevisionLandAsNewVersions) {
  DraftingRig rig;
  const std::string first = rig.save_first();
  // The draft starts from version 1 of c1's complaint and lands as version 2 with an id of its
  // own.
  auto draft = rig.cmd.call("generate_deliverable_draft",
                            {{"caseId", "c1"}, {"deliverableId", first}, {"params", {{"tone", "简洁"}}}});
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ((*draft)["version_no"], 2);
  EXPECT_EQ((*draft)["status"], "draft");
  EXPECT_EQ((*draft)["model_id"], "chat-llm-0520");
  EXPECT_EQ((*draft)["total_tokens"], 321);
  EXPECT_EQ((*draft)["content_markdown"], util::trim(kDraft));
  // Neither value is in the request's params or in the model's answer, so both must have been
  // copied from the first row.
  EXPECT_EQ((*draft)["opposing_party"], "李四");
  EXPECT_EQ((*draft)["table_rows"], util::OrderedJson::parse("[[1]]"));
  EXPECT_NE((*draft)["id"], first);
  EXPECT_NE(rig.prompts().back().find("强调转账凭证"), std::string::npos);
  EXPECT_NE(rig.prompts().back().find("简洁"), std::string::npos);
  // The lawyer's row is untouched, and the listing shows what the engine stored.
  EXPECT_EQ(rig.e.text("SELECT content_markdown FROM case_deliverables WHERE id = '" + first + "'"), "律师手写的初稿");
  auto list = rig.cmd.call("list_deliverables", {{"caseId", "c1"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  rig.answer_with("修订后的全文", 500);
  auto revised = rig.cmd.call("revise_deliverable_draft",
                              {{"caseId", "c1"}, {"deliverableId", (*draft)["id"]}, {"instruction", "删去利息请求"}});
  ASSERT_TRUE(revised) << revised.error();
  EXPECT_EQ((*revised)["version_no"], 3);
  EXPECT_EQ((*revised)["content_markdown"], "修订后的全文");
  EXPECT_NE(rig.prompts().back().find("删去利息请求"), std::string::npos);
  // This sentence occurs in version 2 but not in the handwritten version 1, which shows that the
  // revision was given the text of the deliverable it names.
  EXPECT_NE(rig.prompts().back().find("判令被告李四偿还借款"), std::string::npos);
  EXPECT_EQ(rig.rows(), 3);
}

TEST(EngineDrafting, FailuresWriteNothingAndNameTheServiceNotTheKey) {
  DraftingRig rig;
  const std::string first = rig.save_first();
  const std::string host = "model service 127.0.0.1:" + std::to_string(rig.http.port());
  // Atomic because the handler counts on the service's thread while the test reads and resets it
  // here.
  std::atomic<int> calls{0};
  struct Case {
    std::function<FakeResponse(const FakeRequest&)> handler;
    Json args;
    std::string want;
    int requests;
  };
  // Builds a handler that counts the request and gives one fixed reply. The counter is shared by
  // reference; status and body are copied, since they are gone once this lambda returns.
  auto fixed = [&](int status, std::string body) {
    return [&calls, status, body](const FakeRequest&) { ++calls; return FakeResponse(status, body); };
  };
  const Json draft_args = {{"caseId", "c1"}, {"deliverableId", first}, {"params", nullptr}};
  // The last number is how many requests the service must see. A 503 is tried three times, while a
  // 401, a 404 or an unusable 200 is asked once. The last three cases are refused before any
  // request, hence 0. In the fifth case only blanks remain once the think block is removed, so it
  // counts as no text.
  const Case cases[] = {
      {fixed(401, R"({"error":{"message":"bad key sk-deliverable-secret-0001"}})"), draft_args,
       "生成正式文书失败: deliverable-draft: " + host + " refused the API key (HTTP 401)", 1},
      {fixed(404, "{}"), draft_args,
       "生成正式文书失败: deliverable-draft: " + host + " does not know the model 'chat-llm' (HTTP 404)", 1},
      {fixed(503, R"({"error":{"code":"overloaded"}})"), draft_args,
       "生成正式文书失败: deliverable-draft: " + host + " answered HTTP 503 (overloaded)", 3},
      {fixed(200, "<html>gateway</html>"), draft_args,
       "生成正式文书失败: deliverable-draft: " + host + " answered something that is not a chat completion", 1},
      {fixed(200, R"({"choices":[{"message":{"content":"<think>嗯</think>  "}}]})"), draft_args,
       "生成正式文书失败: deliverable-draft: " + host + " answered without any text", 1},
      {fixed(200, R"({"choices":[{"message":{"content":"我无法输出 JSON"}}]})"),
       {{"caseId", "c1"}, {"params", {{"doc_kind", "complaint"}}}},
       "生成文书大纲失败: deliverable-outline: the model did not answer the outline as a JSON object", 1},
      {fixed(200, "{}"), {{"caseId", "c1"}, {"params", {{"doc_kind", "memo"}}}},
       "生成文书大纲失败: deliverable-outline: unknown doc_kind 'memo'", 0},
      {fixed(200, "{}"), {{"caseId", "c2"}, {"deliverableId", first}, {"params", nullptr}},
       "生成正式文书失败: deliverable-draft: deliverable '" + first + "' belongs to another case", 0},
      {fixed(200, "{}"), {{"caseId", "c1"}, {"deliverableId", "dlv_gone"}, {"params", nullptr}},
       "生成正式文书失败: deliverable-draft: deliverable 'dlv_gone' does not exist", 0},
  };
  for (const auto& c : cases) {
    calls = 0;
    rig.http.route("POST", "/v1/chat/completions", c.handler);
    // Only the outline cases lack a deliverableId, so its presence picks the command.
    const char* command = c.args.contains("deliverableId") ? "generate_deliverable_draft" : "generate_deliverable_outline";
    auto got = text_of(rig.cmd.call(command, c.args));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(got.find(kKey), std::string::npos);
    EXPECT_EQ(calls.load(), c.requests) << c.want;
  }
  // One row is left after nine failures, the one saved by hand. This has to be counted before the
  // retry below, which does store a draft.
  EXPECT_EQ(rig.rows(), 1);

  // A passing failure is tried again: one 502, then the answer.
  std::atomic<int> tries{0};
  rig.http.route("POST", "/v1/chat/completions", [&](const FakeRequest&) {
    if (++tries == 1) return FakeResponse(502, "{}");
    // This answer has neither `model` nor `usage`, so the record falls back to the configured
    // model name and to 0 tokens.
    return FakeResponse(200, Json{{"choices", {{{"message", {{"content", "第二次的正文"}}}}}}}.dump());
  });
  auto r = rig.cmd.call("generate_deliverable_draft", draft_args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content_markdown"], "第二次的正文");
  EXPECT_EQ((*r)["model_id"], kModel);
  EXPECT_EQ((*r)["total_tokens"], 0);
  EXPECT_EQ(tries.load(), 2);
}

}  // namespace
