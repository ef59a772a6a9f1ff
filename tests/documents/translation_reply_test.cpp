// How a page translation reads the endpoint's answer: the reply forms a
// model gives, the failures of the answer and of the transport, and that
// nothing is stored unless the answer was turned into translations.
#include "translate/chat_call.h"
#include "translate/page_translator.h"
#include "documents/translation_fixture.h"

namespace {

using namespace doctest;
using namespace translatetest;

// Counts pieces, not bytes: repeat("错", 300) is 300 characters but 900 bytes in UTF-8.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct Case {
  const char* name;
  int units;  // blocks b1 ("一") and, for two, b2 ("二")
  testsupport::FakeResponse answer;
  std::vector<std::string> want_items;  // empty: the error below
  // The default lets cases that expect items leave the error out.
  std::string want_error = "";
};

// Runs each case on a fresh page against the fake endpoint's answer.
void run_cases(const std::vector<Case>& cases) {
  // One server serves all the cases, and the route is set again in each round with that case's
  // answer. The handler holds c by reference, which is valid because the blocking call ends before
  // the round does.
  testsupport::FakeHttpServer fake;
  for (const auto& c : cases) {
    DocVault v;
    v.add_page({"p1"});
    v.add_block({"b1", "p1", 0, "一"});
    if (c.units == 2) v.add_block({"b2", "p1", 1, "二"});
    fake.route("POST", "/v1/chat/completions", [&](const testsupport::FakeRequest&) { return c.answer; });
    auto r = translate::translate_document_page_blocking(v.db(), endpoint(fake.url() + "/v1", "model-x"), request());
    if (c.want_items.empty()) {
      EXPECT_EQ(error_of(r), c.want_error) << c.name;
      // The vault is new, so any row here would have been written by the failed translation.
      EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_block_translations"), 0) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(items_of(*r), c.want_items) << c.name;
    EXPECT_FALSE(r->cached) << c.name;
    // Complete holds even if the model skipped a block, because the block's source text then fills
    // its place, as in "b1=一".
    EXPECT_TRUE(r->complete) << c.name;
    EXPECT_EQ(r->model_used, "model-x") << c.name;
  }
}

// For an answer that has content from which no translation can be taken.
const char* kUnparsed = "未能从模型输出中解析出结构化译文，请重试。";
// For an answer whose content is missing, null or blank, whatever the number of blocks.
const char* kEmpty = "翻译模型返回了空内容，请重试或检查模型配置。";

TEST(TranslationReply, ReplyForms) {
  const std::string both = translations({{"b1", "one"}, {"b2", "two"}});
  // A present key wins even when its value is empty: {"id":"b2","markdown":"","text":"dos"} does
  // not fall back to text, and b2 keeps its source 二. Likewise a translations object hides a
  // usable blocks array. An id that is a number matches no block, and the unknown id zz is
  // dropped. Plain text is accepted for one block, fences removed, since it can belong to nothing
  // else; with two blocks it cannot be assigned and the answer is refused.
  run_cases({
      {"bare object", 2, {200, chat_answer(both)}, {"b1=one", "b2=two"}},
      {"object in a fenced json block", 2, {200, chat_answer("```json\n" + both + "\n```")}, {"b1=one", "b2=two"}},
      {"object after words", 2, {200, chat_answer("译文如下：\n" + both + "\n完毕")}, {"b1=one", "b2=two"}},
      {"blocks instead of translations", 2,
       {200, chat_answer(R"({"blocks":[{"id":"b1","markdown":"one"},{"id":"b2","markdown":"two"}]})")},
       {"b1=one", "b2=two"}},
      {"translations an object beside a blocks array", 2,
       {200, chat_answer(R"({"translations":{"b1":"one"},"blocks":[{"id":"b1","markdown":"one"}]})")}, {}, kUnparsed},
      {"block_id and translated_markdown, text", 2,
       {200, chat_answer(R"({"translations":[{"block_id":"b1","translated_markdown":" one "},)"
                         R"({"block_id":"b2","text":"two\n"}]})")},
       {"b1=one", "b2=two"}},
      {"id before block_id, markdown before text", 2,
       {200, chat_answer(R"({"translations":[{"id":"b1","block_id":"b2","markdown":"one","text":"uno"},)"
                         R"({"id":"b2","markdown":"","text":"dos"}]})")},
       {"b1=one", "b2=二"}},
      {"later element replaces an earlier one", 2,
       {200, chat_answer(R"({"translations":[{"id":"b1","markdown":"first"},{"id":"b1","markdown":"second"},)"
                         R"({"id":"b2","markdown":"two"}]})")},
       {"b1=second", "b2=two"}},
      {"values of other types count as empty", 2,
       {200, chat_answer(R"({"translations":[{"id":1,"markdown":"one"},{"id":"b2","markdown":["two"]},)"
                         R"({"id":"b1","markdown":"one"}]})")},
       {"b1=one", "b2=二"}},
      {"one of two units answered", 2, {200, chat_answer(translations({{"b2", "two"}, {"zz", "unknown"}}))},
       {"b1=一", "b2=two"}},
      {"not JSON on one unit", 1, {200, chat_answer("```markdown\nOne, translated.\n```")}, {"b1=One, translated."}},
      {"not JSON on two units", 2, {200, chat_answer("One. Two.")}, {}, kUnparsed},
      {"empty translations on two units", 2, {200, chat_answer(R"({"translations":[]})")}, {}, kUnparsed},
      {"empty choices", 2, {200, R"({"choices":[]})"}, {}, kEmpty},
      {"null content", 2, {200, chat_answer(nullptr)}, {}, kEmpty},
      {"blank content", 1, {200, chat_answer(" \n ")}, {}, kEmpty},
      {"no choices", 1, {200, R"({"error":null})"}, {}, kEmpty},
  });
}

TEST(TranslationReply, FailuresOfTheAnswer) {
  // Longer than the 300 characters an error message keeps, and made of three-byte characters so
  // that a cut counted in bytes would give a different text.
  const std::string cjk = repeat("错", 1000);
  testsupport::FakeResponse cut(200, chat_answer(translations({{"b1", "one"}})));
  // Stops the body inside the JSON, after a status of 200 has been sent.
  cut.break_after = 20;
  // The content alone fills the limit, so the JSON around it takes the body over.
  testsupport::FakeResponse huge(200, chat_answer(repeat("x", translate::kMaxReplyBytes)));
  // Half the limit in characters of three bytes makes one and a half times the limit in bytes.
  testsupport::FakeResponse huge_error(502, repeat("坏", translate::kMaxReplyBytes / 2), "text/plain");
  // Size is judged differently by status. An oversize 200 is a read failure, while an oversize 502
  // is still reported by its status with the first 300 characters of its body. The expected parser
  // message comes from running the same parser on the same text, so its wording is not fixed here.
  run_cases({
      {"status 500 with 1000 CJK characters", 1, {500, cjk, "text/plain"}, {},
       "翻译接口返回错误 HTTP 500: " + repeat("错", 300)},
      {"status 404 with a short body", 1, {404, "no such model"}, {}, "翻译接口返回错误 HTTP 404: no such model"},
      {"status 200 with a body that is not JSON", 1, {200, "<html>gateway</html>", "text/html"}, {},
       "解析翻译接口响应失败: " +
           util::parse_json_checked("<html>gateway</html>", util::kMaxJsonDepth, false).error().message},
      {"oversize reply", 1, huge, {}, "读取翻译响应失败: 响应超过 8 MiB"},
      {"oversize error reply", 1, huge_error, {}, "翻译接口返回错误 HTTP 502: " + repeat("坏", 300)},
  });
  // A body that breaks off gives the read failure with the transport's text.
  DocVault v;
  v.add_page({"p1"});
  v.add_block({"b1", "p1", 0, "一"});
  testsupport::FakeHttpServer fake;
  // The path has no /v1 because the base address below is the bare server address.
  fake.route("POST", "/chat/completions", [&](const testsupport::FakeRequest&) { return cut; });
  auto r = translate::translate_document_page_blocking(v.db(), endpoint(fake.url()), request());
  // The transport's own text can vary, so the fixed prefix is all that is compared.
  EXPECT_TRUE(error_of(r).starts_with("读取翻译响应失败: ")) << error_of(r);
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_block_translations"), 0);
}

TEST(TranslationReply, TransportFailuresNameTheModel) {
  testsupport::DroppingServer dropping;
  // A port that nothing listens on fails while connecting; the dropping server fails after the
  // connection is made. Both have to give the same prefix with the model's name.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closed_loopback_port());
  for (const std::string& base : {closed, dropping.url()}) {
    DocVault v;
    v.add_page({"p1"});
    v.add_block({"b1", "p1", 0, "一"});
    auto r = translate::translate_document_page_blocking(v.db(), endpoint(base + "/v1", "模型-甲"), request());
    const std::string e = error_of(r);
    EXPECT_TRUE(e.starts_with("请求翻译模型失败（模型-甲）: ")) << e;
    // Some text from the transport has to follow the prefix.
    EXPECT_GT(e.size(), std::string("请求翻译模型失败（模型-甲）: ").size()) << e;
    EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_block_translations"), 0);
  }
  // Shows that the second round did reach the server. A lower bound leaves room for more than one
  // connection.
  EXPECT_GE(dropping.connections(), 1u);
}

TEST(TranslationReply, KeyEchoedByTheEndpointIsMasked) {
  const std::string key = kKey;
  struct Echo {
    const char* name;
    int status;
    std::string body;
    // The whole message for an error status, but just a part of it for status 200.
    std::string want;
  };
  // In the second case 295 letters leave room for 5 of the 300 characters, so the mask is cut to
  // "[REDA". Cutting first would have left the key's first five characters, which no longer match
  // the whole key.
  const Echo cases[] = {
      {"error body", 401, "Incorrect API key provided: " + key + ".", "翻译接口返回错误 HTTP 401: Incorrect API key provided: [REDACTED]."},
      // Masked before the cut: the key across the 300th character leaves no part of it.
      {"key across the cut", 400, repeat("x", 295) + key + " tail",
       "翻译接口返回错误 HTTP 400: " + repeat("x", 295) + "[REDA"},
      // The parser's message quotes what it read last: here the key.
      {"parser message", 200, "{\"echo\": \"" + key, "[REDACTED]"},
  };
  testsupport::FakeHttpServer fake;
  for (const auto& c : cases) {
    DocVault v;
    v.add_page({"p1"});
    v.add_block({"b1", "p1", 0, "一"});
    fake.reply("POST", "/chat/completions", c.status, c.body, "text/plain");
    const std::string e = error_of(translate::translate_document_page_blocking(v.db(), endpoint(fake.url() + "/"), request()));
    // Looks for the first eight characters, so a key that was cut short is found as well.
    EXPECT_EQ(e.find(key.substr(0, 8)), std::string::npos) << c.name << ": " << e;
    // With status 200 the rest of the message is the parser's, so the prefix and the mask are
    // checked separately.
    if (c.status != 200) EXPECT_EQ(e, c.want) << c.name;
    else EXPECT_TRUE(e.starts_with("解析翻译接口响应失败: ") && e.find(c.want) != std::string::npos) << e;
  }
}

}  // namespace
