// What a page translation sends to the chat-completions endpoint: the URL,
// the headers, the thinking switch of the model family, and the body with
// its prompt and user message byte for byte.
#include "db/files.h"
#include "translate/page_translator.h"
#include "translate/reply.h"
#include "documents/translation_fixture.h"

namespace {

using namespace doctest;
using namespace translatetest;

// The expected prompt is written out in full, so a change to the prompt's wording or line breaks
// has to be made here too. The part in 【】 names the target language; this text is for "en".
const std::string kSystemPromptEn =
    "你是一位精通多国法律实务的专业法律证据翻译专家。\n"
    "请将用户提供的卷宗页面各文本块（来源语言自动识别，可能包含多种语言混排）逐块完整、精准地翻译为【English (precise "
    "formal legal & commercial English, faithful and idiomatic)】。\n"
    "\n"
    "严格遵守以下铁律：\n"
    "1. 只输出合法的 JSON 对象，格式严格为：{\"translations\": [{\"id\": \"原块id\", \"markdown\": "
    "\"译文Markdown\"}]}，不要输出任何额外解释。\n"
    "2. 保持输入块的 `id` 数量与顺序 100% 一致，绝不遗漏、合并或改写 `id`。\n"
    "3. 100% 保留原有的 Markdown 结构（标题层级 `###`、GFM 表格行列 `| ... |`、加粗、列表、换行）。若某块仅为「无 / "
    "None / なし」，译为对应目标语言的「无 / None / なし」。\n"
    "4. 所有金额数字、银行账号、证件号、案号、ISO 日期必须逐字精确保留，不得四舍五入或改动。\n"
    "5. 原文若含有 `[无法辨认]`、`[判読不能]`、`[illegible]`、`（存疑）` 等证据存疑标记，请在译文对应位置原样保留或"
    "译为对应语种的同等方括号标记。";

// A page p1 (number 1) of three blocks with text and one blank block.
void page_of_three(const DocVault& v) {
  v.add_page({"p1"});
  // Markdown is sent in preference to "plain", without its outer spaces. Its quotes and line feed
  // test the escaping.
  v.add_block({"b1", "p1", 0, "plain", std::string("  **第一条** \"引号\"\n| a | b |  "), "verbatim_text"});
  // A blank block in the middle must be left out without disturbing the order of the others.
  v.add_block({"b0", "p1", 1, " \n "});
  // Has no Markdown, so its plain text is sent, trimmed to "Résumé". A section given as empty text
  // stays empty.
  v.add_block({"b2", "p1", 2, " Résumé ", {}, std::string("")});
  // With no section given, the request says "paragraph".
  v.add_block({"b3", "p1", 3, "三", {}, {}});
}

TEST(TranslationRequest, BodyPromptAndUserMessageByteForByte) {
  DocVault v;
  page_of_three(v);
  testsupport::FakeHttpServer fake;
  fake.reply("POST", "/v1/chat/completions", 200, chat_answer(translations({{"b1", "one"}, {"b2", "two"}, {"b3", "3"}})));
  // " EN " has to arrive as "en" in the user message and to select the English prompt.
  auto r = translate::translate_document_page_blocking(v.db(), endpoint(fake.url() + "/v1", "qwen-plus"),
                                                       request(1, " EN "));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "Tessorin-Desktop/0.6.6");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);

  // The user message is itself a JSON text, indented by two spaces and with its keys in
  // alphabetical order. It becomes a string in the outer body, so the quotes around 引号 are escaped
  // twice on the wire.
  const std::string user =
      "{\n"
      "  \"blocks\": [\n"
      "    {\n"
      "      \"id\": \"b1\",\n"
      "      \"markdown\": \"**第一条** \\\"引号\\\"\\n| a | b |\",\n"
      "      \"section\": \"verbatim_text\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"b2\",\n"
      "      \"markdown\": \"Résumé\",\n"
      "      \"section\": \"\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"b3\",\n"
      "      \"markdown\": \"三\",\n"
      "      \"section\": \"paragraph\"\n"
      "    }\n"
      "  ],\n"
      "  \"doc_title\": \"合同\",\n"
      "  \"page_no\": 1,\n"
      "  \"target_language\": \"en\"\n"
      "}";
  auto quoted = [](const std::string& s) { return Json(s).dump(-1, ' ', false); };
  EXPECT_EQ(sent.body, R"({"enable_thinking":false,"max_tokens":8192,"messages":[{"content":)" + quoted(kSystemPromptEn) +
                           R"(,"role":"system"},{"content":)" + quoted(user) +
                           R"(,"role":"user"}],"model":"qwen-plus","temperature":0.1})");
  // Compares the two texts again after parsing, so a difference can be read without the outer
  // escaping.
  auto body = Json::parse(sent.body);
  EXPECT_EQ(body["messages"][0]["content"], kSystemPromptEn);
  EXPECT_EQ(body["messages"][1]["content"], user);
}

TEST(TranslationRequest, UrlKeyAndThinkingSwitchByFamily) {
  testsupport::FakeHttpServer fake;
  const std::string base = fake.url();
  struct Case {
    const char* name;
    // Its address has to be built from the running server, so the table cannot be static data.
    state::ResolvedEndpoint endpoint;
    std::string want_path;
    // Empty means that the header must be absent, not sent with an empty value.
    std::string want_auth;
    Json want_switch;  // the body's enable_thinking / thinking members
  };
  const Json none = Json::object();
  const Json enable = {{"enable_thinking", false}};
  const Json object = {{"thinking", {{"type", "disabled"}}}};
  // Names are matched without regard to case. A model counts as Qwen when its name begins that
  // way, so "my-qwen" gets no switch, while the provider "Qwen_Local" is enough by itself. The
  // address comes before the model: dashscope with deepseek-v3 gets enable_thinking, not the
  // thinking object. A padded key is trimmed, and one of spaces alone counts as no key.
  const Case cases[] = {
      {"plain", endpoint(base + "/v1"), "/v1/chat/completions", std::string("Bearer ") + kKey, none},
      {"one trailing slash", endpoint(base + "/v1/"), "/v1/chat/completions", std::string("Bearer ") + kKey, none},
      {"several trailing slashes", endpoint(base + "/v1///"), "/v1/chat/completions", std::string("Bearer ") + kKey, none},
      {"key of spaces", endpoint(base + "/v1", "m", "   "), "/v1/chat/completions", "", none},
      {"key padded", endpoint(base + "/v1", "m", " \tsk-padded-key-1 "), "/v1/chat/completions", "Bearer sk-padded-key-1",
       none},
      {"Qwen model in capitals", endpoint(base + "/v1", "QWEN2.5-72B"), "/v1/chat/completions",
       std::string("Bearer ") + kKey, enable},
      {"qwen provider", endpoint(base + "/v1", "m", kKey, "Qwen_Local"), "/v1/chat/completions",
       std::string("Bearer ") + kKey, enable},
      {"deepseek model at another host", endpoint(base + "/v1", "DeepSeek-Chat"), "/v1/chat/completions",
       std::string("Bearer ") + kKey, object},
      {"uc- model", endpoint(base + "/v1", "uc-large"), "/v1/chat/completions", std::string("Bearer ") + kKey, object},
      {"deepseek in the address", endpoint(base + "/deepseek/v1", "chat"), "/deepseek/v1/chat/completions",
       std::string("Bearer ") + kKey, object},
      {"dashscope with a deepseek model", endpoint(base + "/DashScope/v1", "deepseek-v3"),
       "/DashScope/v1/chat/completions", std::string("Bearer ") + kKey, enable},
      {"model containing qwen later", endpoint(base + "/v1", "my-qwen"), "/v1/chat/completions",
       std::string("Bearer ") + kKey, none},
  };
  for (const auto& c : cases) {
    DocVault v;
    v.add_page({"p1"});
    v.add_block({"b1", "p1", 0, "一"});
    // The server is shared, so earlier requests are cleared for the count of one to hold in each
    // round.
    fake.clear_requests();
    // The answer is registered under the wanted path, so a wrongly joined address does not find
    // it.
    fake.reply("POST", c.want_path, 200, chat_answer(translations({{"b1", "one"}})));
    auto r = translate::translate_document_page_blocking(v.db(), c.endpoint, request());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_EQ(fake.requests().size(), 1u) << c.name;
    const auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.path, c.want_path) << c.name;
    EXPECT_EQ(sent.header("authorization"), c.want_auth) << c.name;
    // Tells a missing header from an empty one, which comparing the value alone might not do.
    EXPECT_EQ(sent.headers.contains("authorization"), !c.want_auth.empty()) << c.name;
    Json body = Json::parse(sent.body);
    // Gathers whichever switches were sent. A body with both, or with one where none is wanted,
    // then differs from want_switch.
    Json got = Json::object();
    for (const char* k : {"enable_thinking", "thinking"})
      if (body.contains(k)) got[k] = body[k];
    EXPECT_EQ(got, c.want_switch) << c.name;
    // The model goes out as configured: "QWEN2.5-72B" is matched without regard to case but not
    // rewritten.
    EXPECT_EQ(body["model"], c.endpoint.model) << c.name;
  }
}

TEST(TranslationRequest, MissingPageNumberTranslatesTheFirstPage) {
  DocVault v;
  // Page 3 is added before page 2, so the first page is the one with the lowest number and not the
  // one stored first.
  v.add_page({"p3", "d1", 3});
  v.add_page({"p2", "d1", 2});
  v.add_block({"b2", "p2", 0, "二页"});
  v.add_block({"b3", "p3", 0, "三页"});
  testsupport::FakeHttpServer fake;
  fake.reply("POST", "/chat/completions", 200, chat_answer(translations({{"b2", "page two"}})));
  // The document has no page 7, so the request falls back to page 2.
  auto r = translate::translate_document_page_blocking(v.db(), endpoint(fake.url()), request(7, "ja"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_id, "p2");
  EXPECT_EQ(r->target_lang, "ja");
  ASSERT_EQ(fake.requests().size(), 1u);
  // Two parses are needed, as the message content is a string that holds JSON.
  Json user = Json::parse(Json::parse(fake.requests()[0].body)["messages"][1]["content"].get<std::string>());
  // The number sent is that of the page found, not the 7 asked for.
  EXPECT_EQ(user["page_no"], 2);
  EXPECT_EQ(user["target_language"], "ja");
  EXPECT_EQ(user["blocks"][0]["id"], "b2");
}

TEST(TranslationRequest, BlankPageAndCompleteCacheSendNothing) {
  // Shared by both blocks below, so the count at the end covers all the calls. No route is set
  // until the forced call.
  testsupport::FakeHttpServer fake;
  {
    DocVault v;
    v.add_page({"p1"});
    // Both the plain text and the Markdown are blank, leaving nothing to translate.
    v.add_block({"b1", "p1", 0, " \t", std::string("\n")});
    auto r = translate::translate_document_page_blocking(v.db(), endpoint(fake.url()), request());
    ASSERT_TRUE(r) << r.error();
    // The translator calls a blank page complete, with no model and not cached, since there was
    // nothing to ask for.
    EXPECT_EQ(util::dump_compact(db::to_json(*r)),
              R"({"case_id":"c1","page_id":"p1","target_lang":"en","cached":false,"complete":true,)"
              R"("model_used":null,"items":[]})");
    // Read from the cache the same page is not complete.
    auto cached = db::get_cached_page_translations(v.db(), "c1", "p1", "en");
    ASSERT_TRUE(cached) << cached.error();
    // The two functions differ here, so complete from the cache alone does not tell a blank page
    // from an unfinished one.
    EXPECT_FALSE(cached->complete);
  }
  {
    DocVault v;
    v.add_page({"p1"});
    v.add_block({"b1", "p1", 0, "一"});
    ASSERT_TRUE(db::save_page_translations(v.db(), "c1", "p1", "en", "earlier", {{"b1", db::sha256_text_hex("一"), "one"}}));
    auto r = translate::translate_document_page_blocking(v.db(), endpoint(fake.url()), request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->cached);
    // The model is that of the stored entry, not the one in the endpoint passed in.
    EXPECT_EQ(r->model_used, "earlier");
    fake.reply("POST", "/chat/completions", 200, chat_answer(translations({{"b1", "uno"}})));
    // Force skips the lookup although the stored entry still matches, and the new text and model
    // are returned.
    auto forced = translate::translate_document_page_blocking(v.db(), endpoint(fake.url(), "fresh"), request(1, "en", true));
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_FALSE(forced->cached);
    EXPECT_EQ(forced->model_used, "fresh");
    ASSERT_EQ(forced->items.size(), 1u);
    EXPECT_EQ(forced->items[0].translated_markdown, "uno");
  }
  // The forced call accounts for this one request; the blank page and the complete cache sent
  // none.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(TranslationRequest, UnsupportedLanguageNamesTheNormalisedValue) {
  DocVault v;
  // The vault has no page, so the language must be refused before the page is looked up. Here the
  // message shows the normalised "fr", unlike the cache functions, which quote the value as given.
  EXPECT_EQ(error_of(translate::translate_document_page_blocking(v.db(), endpoint("http://127.0.0.1:9"), request(1, " FR "))),
            "不支持的翻译目标语言: fr（仅支持 zh / ja / en）");
}

TEST(TranslationReplyText, FencesAndObjectSlices) {
  struct Case {
    // The slice is taken from the stripped text and runs from the first opening brace to the last
    // closing one.
    std::string text, stripped, slice;
  };
  // Without a closing fence nothing is stripped, but the slice still finds the object. A fence in
  // the middle stays: "x ``` y" loses just the outer pair. Nested braces survive because the last
  // closing brace ends the slice. If the closing brace comes before the opening one, or there are
  // none, the whole stripped text is returned.
  const Case cases[] = {
      {"  {\"a\": 1}\n", "{\"a\": 1}", "{\"a\": 1}"},
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}", "{\"a\": 1}"},
      {"```\n正文\n```\n", "正文", "正文"},
      {"```{\"a\": 1}```", "{\"a\": 1}", "{\"a\": 1}"},  // a fence line without a line feed
      {"```json\n{\"a\": 1}", "```json\n{\"a\": 1}", "{\"a\": 1}"},
      {"```json\nx ``` y ```", "x ``` y", "x ``` y"},
      {"Here: {\"a\": {\"b\": 2}} done", "Here: {\"a\": {\"b\": 2}} done", "{\"a\": {\"b\": 2}}"},
      {"} before {", "} before {", "} before {"},
      {"no braces", "no braces", "no braces"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate::strip_code_fences(c.text), c.stripped) << c.text;
    EXPECT_EQ(translate::extract_json_object_slice(c.text), c.slice) << c.text;
  }
}

}  // namespace
