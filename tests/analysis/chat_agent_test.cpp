// The real chat agent (core/chat_agent.py) through the chat job against a
// fake streaming model service: answers reach the front end while they are
// streamed, a tool round, citations of retrieved pages only, failures.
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
using testsupport::FakeChunk;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// The blank line closes one server-sent event, so strings from here can be joined with + and still
// arrive as separate events within a single chunk.
std::string event(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
std::string content(const std::string& text) { return event({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}); }
// The whole call comes in a single delta. args is JSON already written as a string, not an object,
// and the fixed id "call_1" is what the agent must send back as tool_call_id with the result.
std::string tool_call(const std::string& name, const std::string& args) {
  return event({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_1"},
                 {"function", {{"name", name}, {"arguments", args}}}}}}}}}}}});
}
// A complete answer ends with this tail: an event with no choices that carries the usage, then the
// [DONE] mark. A reply without it is unfinished, which the stall test relies on. The 30 comes back
// as total_tokens of the done event.
const std::string kDone = event({{"choices", Json::array()}, {"usage", {{"total_tokens", 30}}}}) + "data: [DONE]\n\n";

FakeResponse sse(std::vector<FakeChunk> chunks) {
  FakeResponse r(200, "", "text/event-stream");
  r.chunks = std::move(chunks);
  return r;
}

// The real engine on a vault whose case c1 has a loan contract (page 1) and
// a receipt (page 3), and case c2 a block that must never be retrieved.
class AgentRig {
 public:
  AgentRig() : cmd(e.root(), e.db_path(), dlvtest::drafting_settings(http.url() + "/v1")) {
    // c1 is only updated, so it must already be in the vault that EngineRoot sets up. Block bx
    // repeats the words 借款到期 of the contract block, so a search not limited to the case would
    // bring it in. The receipt has a single page row, numbered 3, which shows that page numbers
    // come from seq_page_num and not from a count.
    e.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1';"
           "INSERT INTO cases (id, name) VALUES ('c2', 'Other');"
           "INSERT INTO documents (id, case_id, doc_title) VALUES ('d1','c1','借款合同'),('d2','c1','收条'),"
           "('dx','c2','别案');"
           "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p1','c1','d1',1),('p2','c1','d2',3),"
           "('px','c2','dx',1);"
           "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES "
           "('b1','c1','d1','p1',0,'借款期限自2023年3月1日至2024年2月29日，借款到期后一次性还本付息。'),"
           "('b2','c1','d2','p2',0,'今收到张三借款人民币十万元整。'),"
           "('bx','c2','dx','px',0,'别的案件里借款到期的约定。');"
           "INSERT INTO entities_events (id, case_id, doc_id, event_date_sort, event_title) VALUES "
           "('e1','c1','d1','2023-03-01','签订借款合同');");
  }
  // Keys of extra are merged over the base request and win over it. Returns the job id, by which
  // the events are then looked up.
  std::string ask(const std::string& question, Json extra = Json::object()) {
    Json req = {{"case_id", "c1"}, {"messages", {{{"role", "user"}, {"content", question}}}}};
    req.update(extra);
    return cmd.start("start_case_chat", req);
  }
  // Waits until the newest event is a closing one. The check for an empty list must come first,
  // because back() on an empty vector is undefined.
  std::vector<OrderedJson> closed(const std::string& job) {
    return cmd.wait_for("chat-event", job, [](const auto& ev) {
      return !ev.empty() && (ev.back()["event"] == "done" || ev.back()["event"] == "error" ||
                             ev.back()["event"] == "cancelled");
    });
  }
  // One parsed body per request to the model service: at(0) is the first round, at(1) the one that
  // follows a tool result.
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : http.requests()) out.push_back(Json::parse(r.body));
    return out;
  }

  // The order of these members matters: cmd is built last because it takes the paths of e and the
  // address of http, and it is destroyed first, while both still exist.
  importtest::EngineRoot e;
  testsupport::FakeHttpServer http;
  JobCommands cmd;
};

TEST(ChatAgent, TheAnswerReachesTheFrontEndWhileItStreams) {
  AgentRig rig;
  std::string job;
  std::atomic<bool> delta_seen{false};
  rig.http.route("POST", "/v1/chat/completions", [&](const FakeRequest&) {
    // If the agent held the text back until the reply was complete, no delta could arrive while
    // the last chunk waits; the wait would then come back empty and delta_seen would stay false.
    return sse({{content("借款于2024年2月29日到期")},
                {content("[2]。") + kDone, std::chrono::milliseconds(0), [&] {
                   // The last chunk waits until the first delta reached the handle.
                   auto seen = rig.cmd.wait_for("chat-event", job, [](const auto& ev) {
                     for (const auto& e : ev) if (e["event"] == "delta") return true;
                     return false;
                   });
                   delta_seen = !seen.empty();
                 }}});
  });
  // The open document and page put the receipt at [1] and push the contract to [2], the number the
  // scripted answer cites.
  job = rig.ask("借款何时到期？", {{"current_doc_id", "d2"}, {"current_page_no", 3}});
  auto events = rig.closed(job);
  ASSERT_TRUE(delta_seen.load());
  ASSERT_FALSE(events.empty());
  const auto& done = events.back();
  EXPECT_EQ(done["event"], "done") << done.dump();
  // The two streamed pieces are joined again in the closing event.
  EXPECT_EQ(done["content"], "借款于2024年2月29日到期[2]。");
  // Both blocks were retrieved, but the text names only [2], so the receipt is not listed.
  EXPECT_EQ(done["citations"].dump(), R"([{"doc_id":"d1","doc_title":"借款合同","page_no":1,"label":"[2]"}])");
  EXPECT_EQ(done["total_tokens"], 30);
  EXPECT_EQ(events.front()["event"], "retrieval");
  // The receipt on the current page comes first, the other case never.
  const std::string context = rig.bodies().at(0)["messages"][0]["content"];
  EXPECT_LT(context.find("[1] 《收条》第3页"), context.find("[2] 《借款合同》第1页")) << context;
  // These words occur only in block bx of case c2.
  EXPECT_EQ(context.find("别的案件"), std::string::npos);
  EXPECT_EQ(rig.http.requests()[0].header("authorization"), std::string("Bearer ") + dlvtest::kKey);
}

TEST(ChatAgent, AToolRoundFeedsItsResultAndCitesOnlyRetrievedBlocks) {
  AgentRig rig;
  // The reply depends only on the last message: while that is not a tool result the model asks for
  // page 3 of d2, and once the agent has appended the result it answers. The handler needs no
  // counter for this.
  rig.http.route("POST", "/v1/chat/completions", [&](const FakeRequest& r) {
    if (Json::parse(r.body)["messages"].back()["role"] != "tool")
      return sse({{tool_call("page", R"({"doc_id":"d2","page_no":3})") + kDone}});
    // Case c1 has just two blocks, so [7] points past the retrieved list and [0] before its start.
    // Both stay in the text but must give no citation; only [1], the receipt, does.
    return sse({{content("收条在[1]，另见[7]和[0]。") + kDone}});
  });
  const std::string job = rig.ask("请看看收条");
  auto events = rig.closed(job);
  ASSERT_EQ(events.back()["event"], "done") << events.back().dump();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["event"]);
  // The exact order is checked: retrieval precedes the first model call, the tool round gives one
  // event, and the single content chunk one delta.
  EXPECT_EQ(kinds, (std::vector<std::string>{"retrieval", "tool", "delta", "done"}));
  EXPECT_EQ(events[1]["tool"], "page");
  EXPECT_EQ(events[1]["round"], 1);
  // Page 3 of d2 holds one block, b2, hence a count of 1.
  EXPECT_EQ(events[1]["summary"], "1 个文本块");
  const Json second = rig.bodies().at(1);
  // The result must carry the id of the call it answers, and its content must hold the text of b2.
  EXPECT_EQ(second["messages"].back()["tool_call_id"], "call_1");
  EXPECT_NE(second["messages"].back()["content"].get<std::string>().find("今收到张三借款"), std::string::npos);
  EXPECT_EQ(events.back()["citations"].dump(), R"([{"doc_id":"d2","doc_title":"收条","page_no":3,"label":"[1]"}])");
  EXPECT_EQ(events.back()["tool_traces"].size(), 1u);
}

TEST(ChatAgent, RefusedKeyAndAStalledReplyEndWithOneError) {
  // Set before the rig exists so that the agent process inherits it. The limit has to lie below
  // the 2500 ms for which the second handler stalls.
  testsupport::ScopedEnv stall("TESSORIN_MODEL_STALL_TIMEOUT", "1");
  struct Case { testsupport::FakeHandler handler; std::string message_part; };
  const Case cases[] = {
      {[](const FakeRequest&) { return FakeResponse(401, "{}"); }, "refused the API key (HTTP 401)"},
      {[](const FakeRequest&) {
         // Half an answer without the kDone tail, then silence: the failure comes after text has
         // already been streamed, and the turn must still close with an error.
         FakeResponse r = sse({{content("半句")}});
         r.stall_for = std::chrono::milliseconds(2500);
         return r;
       },
       "stopped answering (stalled reply)"},
  };
  for (const auto& c : cases) {
    AgentRig rig;
    rig.http.route("POST", "/v1/chat/completions", c.handler);
    const std::string job = rig.ask("借款何时到期？");
    // Waits for the end of the job and not for the first closing event, so that a second closing
    // event would be in the list and be counted below.
    rig.cmd.wait_ended(job);
    const auto events = rig.cmd.events("chat-event", job);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_NE(events.back()["message"].get<std::string>().find(c.message_part), std::string::npos)
        << events.back()["message"];
    // Each comparison adds 0 or 1, so a done next to the error, or a repeated error, makes the sum
    // 2.
    int closing = 0;
    for (const auto& e : events) closing += e["event"] == "error" || e["event"] == "done";
    EXPECT_EQ(closing, 1);
  }
}

TEST(ChatAgent, CancelMidStreamStopsTheAgent) {
  AgentRig rig;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  rig.http.route("POST", "/v1/chat/completions", [&](const FakeRequest&) {
    return sse({{content("第一段")},
                {content("第二段") + kDone, std::chrono::milliseconds(0), [&] {
                   // Holds the rest of the answer back until the test releases it. The 30 second
                   // limit lets the server thread finish even if an assertion ends the test early.
                   std::unique_lock<std::mutex> l(m);
                   cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
                 }}});
  });
  const std::string job = rig.ask("借款何时到期？");
  // The cancel is sent only after a delta has arrived, so the agent is known to be in the middle
  // of a reply.
  auto first = rig.cmd.wait_for("chat-event", job, [](const auto& ev) {
    return !ev.empty() && ev.back()["event"] == "delta";
  });
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(rig.cmd.call("cancel_chat", {{"jobId", job}}).value(), true);
  auto events = rig.closed(job);
  {
    // Released only after the closing event was seen, so the cancel had to work while the model
    // was still silent. The flag changes under the lock, or the waiting callback could miss the
    // wake-up.
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
  EXPECT_EQ(events.back()["event"], "cancelled");
  EXPECT_EQ(events.back()["message"], "已停止生成");
  for (const auto& e : events) EXPECT_NE(e["event"], "done");
}

}  // namespace
