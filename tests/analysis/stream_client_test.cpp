// The engine's streamed chat client (core/models/model_http.py chat_stream) against
// fake services on loopback: events to [DONE], usage of the last chunk,
// stalled replies, retries, refusals and bounds.
#include <gtest/gtest.h>

#include "analysis/analysis_fixture.h"
#include "support/fake_http.h"

namespace {

using testsupport::FakeChunk;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using util::Json;

// One chat_stream call (2 attempts, a 1 s stall limit); the deltas it saw
// with the seconds since the call, and the answer or the failure.
Json stream(const std::string& base_url, const std::string& stall = "1") {
  return dlvtest::python_json(
      testsupport::source_dir(),
      "import sys, json, time\n"
      "from core.models import model_http\n"
      "from core.intake.transcribe import RunnerError\n"
      "ep = model_http.chat_endpoint({'base_url': sys.argv[1], 'model': 'm-1', 'api_key': 'sk-stream-secret-42'})\n"
      "seen, t0 = [], time.monotonic()\n"
      "def on_delta(kind, text):\n"
      "    seen.append([kind, text, round(time.monotonic() - t0, 2)])\n"
      "try:\n"
      "    a = model_http.chat_stream(ep, [{'role': 'user', 'content': 'q'}], on_delta, timeout=10,"
      " stall_timeout=float(sys.argv[2]), attempts=2)\n"
      "    out = {'text': a.text, 'reasoning': a.reasoning, 'tools': a.tool_calls, 'tokens': a.total_tokens,"
      " 'cached': a.cached_tokens, 'finish': a.finish_reason}\n"
      "except RunnerError as e:\n"
      "    out = {'category': e.category, 'message': e.message}\n"
      "out['seen'] = [s[:2] for s in seen]\n"
      "out['at'] = [s[2] for s in seen]\n"
      "print(json.dumps(out, ensure_ascii=False))\n",
      {base_url, stall});
}

// One server-sent event. The blank line ends it, so concatenated results stay separate events even
// within one network chunk.
std::string event(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
// Wraps `d` as the delta of the single choice 0, without a finish reason or usage; events that
// need those are written out in full.
Json delta(Json d) { return {{"choices", {{{"index", 0}, {"delta", std::move(d)}}}}}; }

// The body stays empty because the reply is sent from `chunks`, whose borders need not match event
// borders.
FakeResponse sse(std::vector<FakeChunk> chunks) {
  FakeResponse r(200, "", "text/event-stream");
  r.chunks = std::move(chunks);
  return r;
}

TEST(StreamClient, ReadsDeltasToolCallsAndTheLastUsage) {
  testsupport::FakeHttpServer http;
  http.route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    // The first chunk opens with a comment line, which must give no delta. The tool call event is
    // cut after 30 bytes, so the client has to join chunks before it parses a line. Its arguments
    // then come in two pieces, `{"q":` and `"借款"}`, and only the first carries the id and name.
    // Usage arrives in a chunk with no choices, and the content after [DONE] must be ignored.
    return sse({{": keep-alive\n\n" + event(delta({{"reasoning_content", "想"}}))},
                {event(delta({{"content", "第一"}})), std::chrono::milliseconds(400)},
                {event(delta({{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "search"}, {"arguments", "{\"q\":"}}}}}}}))
                     .substr(0, 30)},
                {event(delta({{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "search"}, {"arguments", "{\"q\":"}}}}}}}))
                     .substr(30) +
                 event(delta({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"借款\"}"}}}}}}})) +
                 event({{"choices", {{{"index", 0}, {"delta", {{"content", "段"}}}, {"finish_reason", "tool_calls"}}}}})},
                {event({{"choices", Json::array()}, {"usage", {{"total_tokens", 99}, {"prompt_tokens_details", {{"cached_tokens", 40}}}}}}) +
                 "data: [DONE]\n\n" + event(delta({{"content", "after done"}}))}});
  });
  Json got = stream(http.url() + "/v1");
  EXPECT_EQ(got["text"], "第一段");
  EXPECT_EQ(got["reasoning"], "想");
  EXPECT_EQ(got["tools"], (Json{{{"id", "c1"}, {"name", "search"}, {"arguments", "{\"q\":\"借款\"}"}}}));
  EXPECT_EQ(got["tokens"], 99);
  EXPECT_EQ(got["cached"], 40);
  EXPECT_EQ(got["finish"], "tool_calls");
  // Tool call pieces are collected for the answer but not handed to on_delta, so only the
  // reasoning and the two content pieces are seen.
  EXPECT_EQ(got["seen"], Json::parse(R"([["reasoning","想"],["content","第一"],["content","段"]])"));
  // The service pauses for 400 ms before the second delta. A gap of at least 0.3 s leaves room for
  // the rounding to hundredths; a client that held deltas back until the end would show almost
  // none.
  EXPECT_LT(got["at"][0].get<double>() + 0.3, got["at"][1].get<double>()) << "each delta goes out as it arrives";
  const Json body = Json::parse(http.requests().at(0).body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(http.requests()[0].header("authorization"), "Bearer sk-stream-secret-42");
}

TEST(StreamClient, StallsRetriesAndRefusals) {
  testsupport::FakeHttpServer http;
  // Failure messages name the service by host and port, without the path, and the port changes
  // with each server, so the expected texts are built at run time.
  const std::string host = "model service 127.0.0.1:" + std::to_string(http.port());
  struct Case {
    const char* name;
    testsupport::FakeHandler handler;
    std::string category, message;
    std::size_t requests;
    std::size_t deltas;
  };
  // The 3 s silence lies above the 1 s stall limit and below the 10 s timeout of `stream`, so it
  // is the stall limit that ends the call.
  auto stalled_after_a_delta = [](const FakeRequest&) {
    FakeResponse r = sse({{event(delta({{"content", "半"}}))}});
    r.stall_for = std::chrono::milliseconds(3000);
    return r;
  };
  auto stalled_at_once = [](const FakeRequest&) {
    FakeResponse r = sse({});
    r.stall_for = std::chrono::milliseconds(3000);
    return r;
  };
  // The request count shows whether the second of the two attempts was used. A stall or a 503
  // before any delta is tried again; once a delta has gone out, a new attempt would send its text
  // twice. A refused key, an unknown model, an error event and an oversized line end the call at
  // once. The 401 body echoes the key, and the exact message shows that it is not passed on. The
  // oversized line has 6 + 1,048,586 bytes and no line break, so the bound must act before a line
  // end is found.
  const Case cases[] = {
      {"a stall after a delta is not retried", stalled_after_a_delta, "NETWORK_ERROR",
       host + " stopped answering (stalled reply)", 1, 1},
      {"a stall before any delta is retried", stalled_at_once, "NETWORK_ERROR",
       host + " stopped answering (stalled reply)", 2, 0},
      {"503 twice", [](const FakeRequest&) { return FakeResponse(503, "{}"); }, "HTTP_503", host + " answered HTTP 503",
       2, 0},
      {"refused key", [](const FakeRequest&) { return FakeResponse(401, R"({"error":"sk-stream-secret-42"})"); },
       "AUTH_OR_MODEL_ERROR", host + " refused the API key (HTTP 401)", 1, 0},
      {"unknown model", [](const FakeRequest&) { return FakeResponse(404, "{}"); }, "AUTH_OR_MODEL_ERROR",
       host + " does not know the model 'm-1' (HTTP 404)", 1, 0},
      {"an error event", [](const FakeRequest&) { return sse({{event({{"error", {{"code", "overloaded"}}}})}}); },
       "HTTP_STREAM_ERROR", host + " broke off its answer (overloaded)", 1, 0},
      {"an event line over the bound",
       [](const FakeRequest&) { return sse({{"data: " + std::string((1 << 20) + 10, 'x')}}); }, "ANSWER_TOO_LARGE",
       host + " sent an event line longer than 1 MiB", 1, 0},
  };
  for (const auto& c : cases) {
    // One server serves all the cases, so earlier requests must be cleared or the counts below
    // would add up.
    http.clear_requests();
    http.route("POST", "/v1/chat/completions", c.handler);
    Json got = stream(http.url() + "/v1");
    EXPECT_EQ(got["category"], c.category) << c.name << " " << got.dump();
    EXPECT_EQ(got["message"], c.message) << c.name;
    EXPECT_EQ(http.requests().size(), c.requests) << c.name;
    EXPECT_EQ(got["seen"].size(), c.deltas) << c.name;
  }
}

// The reply is one ordinary JSON completion instead of events. The client must still call
// on_delta, once, and take text and usage from `message`. The `<think>` part is removed from the
// text.
TEST(StreamClient, AServiceThatIgnoresStreamingAnswersOneDelta) {
  testsupport::FakeHttpServer http;
  http.reply("POST", "/v1/chat/completions", 200,
             Json{{"choices", {{{"message", {{"content", "<think>x</think>整段"}}}, {"finish_reason", "stop"}}}},
                  {"usage", {{"total_tokens", 7}}}}.dump());
  Json got = stream(http.url() + "/v1");
  EXPECT_EQ(got["text"], "整段");
  EXPECT_EQ(got["tokens"], 7);
  EXPECT_EQ(got["seen"].size(), 1u);
}

}  // namespace
