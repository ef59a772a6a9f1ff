// The real engine's extract and analyze stages through the analysis job:
// rule findings with their evidence, model findings on a fake endpoint,
// replacement that keeps the lawyer's decisions, failures that change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "analysis/analysis_fixture.h"
#include "support/fake_http.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace analysistest;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// The real engine on a vault whose case c1 has three documents that
// disagree on an amount and a signing date, and a seal of a stranger.
class AnalysisRig {
 public:
  explicit AnalysisRig(std::uint32_t workers = 5) : cmd(e.root(), e.db_path(), settings(workers)) {
    // Each finding has its source here. b1 and b3 carry the same date but 100,000 and 90,000 yuan;
    // b1 and b4 put the signing on March 1 and March 5; the seal in b2 belongs to a company that
    // is neither plaintiff nor defendant. Changing a text can remove a finding or add one.
    e.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1';"
           "INSERT INTO documents (id, case_id, doc_title) VALUES ('d1','c1','借款合同'),('d2','c1','收条'),"
           "('d3','c1','还款协议');"
           "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p1','c1','d1',1),('p2','c1','d2',2),"
           "('p3','c1','d3',1);"
           "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES "
           "('b1','c1','d1','p1',0,'2023年3月1日，双方签订借款合同，出借人张三向借款人李四出借人民币100,000元。'),"
           "('b2','c1','d1','p1',1,'原告：张三\n被告：李四\n华信贸易有限公司（盖章）'),"
           "('b3','c1','d2','p2',0,'2023年3月1日，收到借款人民币90,000元。'),"
           "('b4','c1','d3','p3',0,'2023年3月5日签订本协议。');");
  }
  // Called while cmd is being constructed, so it may use only members declared before cmd; http is
  // one of them.
  state::VlmSettings settings(std::uint32_t workers) {
    auto s = dlvtest::drafting_settings(http.url() + "/v1");
    s.workers = workers;
    return s;
  }
  // Starts an action on c1 and waits until the newest event has a stage other than running, be it
  // completed, failed or cancelled. Callers use back() on the result, which needs at least one
  // event.
  std::vector<OrderedJson> run(const std::string& action) {
    const std::string job = cmd.start("start_case_analysis", {{"case_id", "c1"}, {"action", action}});
    auto events = cmd.wait_for("analysis-event", job, [](const auto& ev) {
      return !ev.empty() && ev.back()["stage"] != "running";
    });
    EXPECT_FALSE(events.empty());
    return events;
  }
  // Anomalies as "mode:type:status".
  std::vector<std::string> anomalies() {
    std::vector<std::string> out;
    auto c = db::open_conn(e.db_path());
    // The sorting makes the result independent of the order of insertion, so tests can compare it
    // with a fixed list.
    auto st = c->query("SELECT detection_mode || ':' || anomaly_type || ':' || status FROM case_anomalies ORDER BY 1");
    EXPECT_TRUE(st) << st.error();
    while (st && st->step().value_or(false)) out.push_back(st->get<std::string>(0));
    return out;
  }

  importtest::EngineRoot e;
  testsupport::FakeHttpServer http;
  JobCommands cmd;
};

TEST(EngineAnalysis, RulesFindSealsAndMismatchesWithTheirEvidence) {
  AnalysisRig rig;
  // The extraction goes first: it stores the name on the seal, checked in the next line, before
  // the rules are run over the case.
  EXPECT_EQ(stages(rig.run("extract_rules")).back(), "completed:分析任务已全部完成！");
  EXPECT_EQ(rig.e.text("SELECT entity_name FROM entities_stamps WHERE case_id = 'c1'"), "华信贸易有限公司");
  auto events = rig.run("analyze_rules");
  EXPECT_EQ(stages(events).back(), "completed:分析任务已全部完成！");
  EXPECT_EQ(events[1]["done"], 1);
  EXPECT_EQ(events[1]["total"], 3);
  EXPECT_EQ(rig.anomalies(), (std::vector<std::string>{"rules:amount_mismatch:open", "rules:date_conflict:open",
                                                       "rules:party_or_stamp_mismatch:open"}));
  auto listed = rig.cmd.call("list_anomalies", {{"caseId", "c1"}, {"anomalyType", "date_conflict"}});
  ASSERT_TRUE(listed) << listed.error();
  // The evidence names both sides of the conflict, d1 and d3, with the full text of the block as
  // the quote. The receipt has a date too but speaks of no signing, so it is absent.
  EXPECT_EQ((*listed)[0]["evidence_refs"].dump(),
            R"([{"doc_id":"d1","doc_title":"借款合同","page_no":1,"quote":"2023年3月1日，双方签订借款合同，出借人张三向借款人李四出借人民币100,000元。"},)"
            R"({"doc_id":"d3","doc_title":"还款协议","page_no":1,"quote":"2023年3月5日签订本协议。"}])");
}

TEST(EngineAnalysis, ARerunReplacesOpenFindingsOfItsModeAndKeepsTheLawyersOnes) {
  AnalysisRig rig;
  rig.run("extract_rules");
  rig.run("analyze_rules");
  // Prepares one finding for each rule of replacement: a dismissed one, an open one with a note, a
  // rule finding that no rule will make again, and a finding of the other mode.
  rig.e.exec("UPDATE case_anomalies SET status = 'dismissed' WHERE anomaly_type = 'date_conflict';"
             "UPDATE case_anomalies SET lawyer_note = '待核' WHERE anomaly_type = 'amount_mismatch';"
             "INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, detection_mode) VALUES "
             "('old_rule','c1','evidence_gap','旧','旧','rules'), ('old_llm','c1','evidence_gap','模型','模型','llm');"
             // The stranger's seal is a party now: that finding goes.
             "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p9','c1','华信贸易有限公司','other');");
  rig.run("analyze_rules");
  // old_rule and the seal finding are gone, and the model's finding is untouched by a run of the
  // rules. The date conflict is still true, yet it appears only once, as dismissed: the rerun must
  // not add an open copy beside it.
  EXPECT_EQ(rig.anomalies(), (std::vector<std::string>{"llm:evidence_gap:open", "rules:amount_mismatch:open",
                                                       "rules:date_conflict:dismissed"}));
  // The amount finding is still open and was found again, and the note on it has to survive that.
  EXPECT_EQ(rig.e.text("SELECT lawyer_note FROM case_anomalies WHERE anomaly_type = 'amount_mismatch'"), "待核");
}

// A model service that answers each chunk with findings naming the block ids
// it was sent and one it was not, and counts how many requests ran at once.
class ModelService {
 public:
  // The handler keeps a pointer to this object, so the object must stay alive for as long as
  // requests can come in.
  explicit ModelService(testsupport::FakeHttpServer& http) {
    http.route("POST", "/v1/chat/completions", [this](const FakeRequest& r) {
      // Counts this request too, so a lone request sees 1.
      const int now = ++in_flight_;
      int seen = peak_.load();
      // Raises the peak to now unless it is already that high. When another thread changes peak_
      // in between, the exchange fails and loads the new value into seen, and the comparison runs
      // again; a plain store could overwrite a higher peak with a lower one.
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {}
      // Keeps each request open long enough for others to overlap with it; with instant answers
      // too many workers might go unnoticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      --in_flight_;
      auto body = Json::parse(r.body);
      const std::string text = body["messages"][1]["content"];
      std::vector<std::string> ids;
      // Takes the text between each [ and the next ] as a block id. The block texts of this rig
      // must therefore contain no square brackets.
      for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1))
        ids.push_back(text.substr(at + 1, text.find(']', at) - at - 1));
      Json answer = {{"anomalies", Json::array()}, {"events", Json::array()}, {"parties", Json::array()}};
      for (const auto& id : ids) {
        // One anomaly and one event per block sent, each naming only that block, so the number of
        // stored rows can be worked out from the number of blocks.
        answer["anomalies"].push_back({{"type", "factual_contradiction"}, {"severity", "high"}, {"title", "矛盾 " + id},
                                       {"description", "d"}, {"block_ids", {id}}, {"quote", "摘录"}});
        answer["events"].push_back({{"date", "2023-03-01"}, {"title", "事件 " + id}, {"block_ids", {id}}});
      }
      // This block id was never sent, so the finding rests on nothing the model has seen and must
      // be dropped.
      answer["anomalies"].push_back({{"type", "evidence_gap"}, {"title", "凭空"}, {"block_ids", {"blk_unseen"}}});
      // Every answer names this witness with a block it did receive. front() needs at least one id
      // in the request.
      answer["parties"].push_back({{"name", "王五"}, {"role", "witness"}, {"block_ids", {ids.front()}}});
      answer["parties"].push_back({{"name", "赵六"}, {"role", "witness"}, {"block_ids", {"blk_unseen"}}});
      // The JSON is wrapped in a Markdown code fence, which the engine has to remove before
      // parsing. Each answer reports 10 tokens.
      return FakeResponse(200, Json{{"choices", {{{"message", {{"content", "```json\n" + answer.dump() + "\n```"}}}}}},
                                    {"usage", {{"total_tokens", 10}}}}.dump());
    });
  }
  int peak() const { return peak_; }

 private:
  // Atomic because handlers for overlapping requests run at the same time.
  std::atomic<int> in_flight_{0}, peak_{0};
};

TEST(EngineAnalysis, ModelFindingsKeepOnlyBlocksTheyWereSentWithinTheWorkerBound) {
  AnalysisRig rig(2);
  // Four more pages of 5,000 characters: one chunk each.
  for (int i = 0; i < 4; ++i)
    rig.e.exec("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('q" + std::to_string(i) + "','c1','d3'," +
               std::to_string(i + 2) + ");INSERT INTO blocks (id, case_id, doc_id, page_id, content_text) VALUES ('bq" +
               std::to_string(i) + "','c1','d3','q" + std::to_string(i) + "','" + std::string(5000, 'x') + "');");
  ModelService model(rig.http);
  auto events = rig.run("full_ai_audit");
  ASSERT_EQ(stages(events).back(), "completed:分析任务已全部完成！");
  // An upper limit and not an exact value, since how far requests overlap depends on timing.
  EXPECT_LE(model.peak(), 2) << "at most options.workers requests at once";
  // Four blocks of the rig and four added here make 8, one finding for each.
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM case_anomalies WHERE detection_mode = 'llm'"), 8);
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM case_anomalies WHERE title = '凭空'"), 0);
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM entities_events WHERE id LIKE 'evl_%'"), 8);
  // Several answers name 王五, but he may be stored only once; 赵六, with evidence that was never
  // sent, not at all.
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM entities_persons WHERE name = '王五'"), 1);
  EXPECT_EQ(rig.e.count("SELECT COUNT(*) FROM entities_persons WHERE name = '赵六'"), 0);
  // Document, title and page are looked up from block b3, while the quote is the one the model
  // gave. This is the stored text itself, so the spaces after colons and commas count.
  EXPECT_EQ(rig.e.text("SELECT evidence_refs_json FROM case_anomalies WHERE title = '矛盾 b3'"),
            R"([{"doc_id": "d2", "doc_title": "收条", "page_no": 2, "quote": "摘录"}])");
  // The model progress of the second stage counts its chunks and tokens.
  auto counted = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return !e["total_tokens"].is_null(); });
  // The search runs from the back, so this is the last event with a token count.
  ASSERT_NE(counted, events.rend());
  EXPECT_EQ((*counted)["done"], (*counted)["total"]);
  // 10 tokens for each chunk in total: every chunk took exactly one answered request.
  EXPECT_EQ((*counted)["total_tokens"], 10 * (*counted)["total"].get<int>());
  // The last event but one. Its 8 agrees with the rows counted above, so the dropped findings are
  // not included.
  EXPECT_EQ(stages(events)[events.size() - 2], "running:体检完成：8 个异常") << "the closing line of the engine";
}

TEST(EngineAnalysis, RefusedKeyAndTimeOutFailAndChangeNothing) {
  // Set before the rig so that the engine process inherits it. The second handler sleeps 1800 ms
  // to get past this limit.
  testsupport::ScopedEnv fast("TESSORIN_MODEL_TIMEOUT", "1");
  struct Case { testsupport::FakeHandler handler; std::string message_part; };
  const Case cases[] = {
      {[](const FakeRequest&) { return FakeResponse(401, "{}"); }, "refused the API key (HTTP 401)"},
      {[](const FakeRequest&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1800));
         return FakeResponse(200, "{}");
       },
       "did not answer in time"},
  };
  for (const auto& c : cases) {
    AnalysisRig rig;
    // An open finding of the same mode is just what a successful run would replace, so its
    // survival shows that a failed run leaves the vault alone.
    rig.e.exec("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, detection_mode) VALUES "
               "('old_llm','c1','evidence_gap','模型','模型','llm')");
    rig.http.route("POST", "/v1/chat/completions", c.handler);
    auto events = rig.run("analyze_llm");
    const std::string last = stages(events).back();
    // The prefix stops before the port, which belongs to the fake server and is not fixed here.
    EXPECT_TRUE(last.starts_with("failed:分析失败: analyze: model service 127.0.0.1:")) << last;
    EXPECT_NE(last.find(c.message_part), std::string::npos) << last;
    EXPECT_EQ(rig.anomalies(), (std::vector<std::string>{"llm:evidence_gap:open"}));
  }
}

TEST(EngineAnalysis, CancelMidStageLeavesTheVaultUnchanged) {
  AnalysisRig rig;
  rig.e.exec("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, detection_mode) VALUES "
             "('old_llm','c1','evidence_gap','模型','模型','llm')");
  std::mutex m;
  std::condition_variable cv;
  // Two signals share one lock: asked tells the test that a request has arrived, released lets the
  // handler go on.
  bool asked = false, released = false;
  rig.http.route("POST", "/v1/chat/completions", [&](const FakeRequest&) {
    std::unique_lock<std::mutex> l(m);
    asked = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
    // Even a released request brings no findings, so nothing from the model could reach the vault.
    return FakeResponse(500, "{}");
  });
  const std::string job = rig.cmd.start("start_case_analysis", {{"case_id", "c1"}, {"action", "analyze_llm"}});
  {
    std::unique_lock<std::mutex> l(m);
    // The cancel must hit a stage that is waiting for the model; without this wait it could come
    // before the engine has asked anything.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return asked; }));
  }
  EXPECT_EQ(rig.cmd.call("cancel_analysis", {{"jobId", job}}).value(), true);
  auto events = rig.cmd.wait_for(
      "analysis-event", job, [](const auto& ev) { return !ev.empty() && ev.back()["stage"] != "running"; });
  EXPECT_EQ(stages(events).back(), "cancelled:分析任务已中止");
  {
    // Released only after the cancelled event, so the job cannot have waited for the model's
    // answer. The handlers can then return before the rig is torn down.
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
  EXPECT_EQ(rig.anomalies(), (std::vector<std::string>{"llm:evidence_gap:open"}));
}

}  // namespace
