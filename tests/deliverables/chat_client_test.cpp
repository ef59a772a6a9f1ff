// The engine's plain chat-completions client (core/models/model_http.py) against
// fake services on loopback: what it sends, what it reads, what it refuses.
#include <gtest/gtest.h>

#include <thread>

#include "deliverables/deliverables_fixture.h"
#include "support/fake_http.h"

namespace {

using namespace dlvtest;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// One chat_completion call with two attempts, each read waiting at most
// `timeout` seconds; the answer or the failure as JSON.
Json call_client(const std::string& base_url, int timeout = 30) {
  // The script runs with the source root as its working directory, which is what lets
  // `core.models` import under `python3 -c`. Success and RunnerError both print one JSON object,
  // so python_json can parse either; any other exception ends the script with a failing status and
  // is reported there.
  return python_json(testsupport::source_dir(),
                     "import sys, json\n"
                     "from core.models import model_http\n"
                     "from core.intake.transcribe import RunnerError\n"
                     "ep = model_http.chat_endpoint({'base_url': sys.argv[1], 'model': 'm-1', 'api_key': 'sk-client-secret-77'})\n"
                     "try:\n"
                     "    a = model_http.chat_completion(ep, [{'role': 'user', 'content': '你好'}], max_tokens=5,"
                     " timeout=int(sys.argv[2]), attempts=2)\n"
                     "    print(json.dumps({'text': a.text, 'model': a.model, 'tokens': a.total_tokens}))\n"
                     "except RunnerError as e:\n"
                     "    print(json.dumps({'category': e.category, 'message': e.message}))\n",
                     {base_url, std::to_string(timeout)});
}

// The model name in the answer differs from the requested "m-1", so a test can tell that the
// client reports the service's name and not its own setting.
FakeResponse completion(Json content, Json usage = Json{{"total_tokens", 12}}) {
  // The extra brace level around "message" makes "choices" an array of one object.
  return FakeResponse(200, Json{{"model", "m-1-0520"},
                                {"choices", {{{"message", {{"content", content}}}}}},
                                {"usage", usage}}.dump());
}

TEST(ChatClient, SendsTheKeyOnlyInItsHeaderAndReadsTheAnswer) {
  testsupport::FakeHttpServer http;
  http.route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    // The content comes as an array of typed parts. Their texts are joined in order and the think
    // block is dropped, which leaves "第一段，第二段".
    return completion(Json::array({{{"type", "text"}, {"text", "<think>想想</think>第一段"}}, {{"type", "text"}, {"text", "，第二段"}}}));
  });
  // The base URL ends in a slash here, yet the request must still reach the one registered path,
  // without a doubled slash.
  EXPECT_EQ(call_client(http.url() + "/v1/"), (Json{{"text", "第一段，第二段"}, {"model", "m-1-0520"}, {"tokens", 12}}));
  // One request although two attempts are allowed: a good answer is not asked for again. The
  // assertion also stops the test before element 0 is read from an empty list.
  ASSERT_EQ(http.requests().size(), 1u);
  const FakeRequest r = http.requests()[0];
  EXPECT_EQ(r.header("authorization"), "Bearer sk-client-secret-77");
  const Json body = Json::parse(r.body);
  // The whole body is compared, so an extra field fails as surely as a missing one.
  EXPECT_EQ(body, (Json{{"model", "m-1"}, {"messages", {{{"role", "user"}, {"content", "你好"}}}}, {"stream", false},
                        {"max_tokens", 5}}));
  EXPECT_EQ(r.body.find("sk-client"), std::string::npos);
}

TEST(ChatClient, RefusalsAndBounds) {
  testsupport::FakeHttpServer http, elsewhere;
  const std::string host = "model service 127.0.0.1:" + std::to_string(http.port());
  struct Case {
    testsupport::FakeHandler handler;
    std::string category, message;
    // How many of the two allowed attempts reach the service: 2 where the failure is retried, 1
    // where it is final.
    std::size_t requests;
    int timeout = 30;
  };
  // A 307 asks the caller to repeat the same POST at the new address, so a client that followed it
  // would show up as a request on `elsewhere`.
  auto redirect = [&](const FakeRequest&) {
    FakeResponse r(307, "");
    r.headers.emplace_back("Location", elsewhere.url() + "/v1/chat/completions");
    return r;
  };
  // The large body is 9 MiB of blanks, one over the limit. In the 429 case the service echoes the
  // key in its error code and the expected message leaves that code out, while the 422 case does
  // show the error type.
  const Case cases[] = {
      {redirect, "HTTP_307", host + " answered HTTP 307, a redirect, which is not followed", 1},
      {[](const FakeRequest&) { return FakeResponse(200, std::string(9 << 20, ' ')); }, "ANSWER_TOO_LARGE",
       host + " answered more than 8 MiB", 1},
      {[](const FakeRequest&) {
         // The sleep must outlast the one-second timeout of this case; otherwise the 200 answer
         // would arrive and the call would succeed.
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         return completion("late");
       },
       "NETWORK_ERROR", host + " did not answer in time", 2, 1},
      {[](const FakeRequest&) { return FakeResponse(400, R"({"error":{"message":"model m-1 not found"}})"); },
       "AUTH_OR_MODEL_ERROR", host + " does not know the model 'm-1' (HTTP 400)", 1},
      {[](const FakeRequest&) { return FakeResponse(429, R"({"error":{"code":"rate limit: sk-client-secret-77"}})"); },
       "HTTP_429", host + " answered HTTP 429", 2},
      {[](const FakeRequest&) { return FakeResponse(422, R"({"error":{"type":"invalid_request"}})"); }, "HTTP_422",
       host + " answered HTTP 422 (invalid_request)", 1},
  };
  for (const auto& c : cases) {
    // Clears the previous case's requests, so the count below belongs to this case alone.
    http.clear_requests();
    http.route("POST", "/v1/chat/completions", c.handler);
    EXPECT_EQ(call_client(http.url() + "/v1", c.timeout), (Json{{"category", c.category}, {"message", c.message}}));
    EXPECT_EQ(http.requests().size(), c.requests) << c.message;
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  const int closed = testsupport::closed_loopback_port();
  Json refused = call_client("http://127.0.0.1:" + std::to_string(closed) + "/v1");
  EXPECT_EQ(refused["category"], "NETWORK_ERROR");
  // Only the start is compared; the text after "unreachable: " is left open.
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("model service 127.0.0.1:" + std::to_string(closed) +
                                                                " unreachable: "));
}

}  // namespace
