// The page translation commands through the real dispatcher: the cache
// shortcut before any endpoint, the order of the lookups, the endpoint
// resolver's refusals, a key echoed by a failing endpoint, and the request
// reader.
#include "db/files.h"
#include "db/page_translations.h"
#include "documents/translation_fixture.h"
#include "state/endpoint.h"
#include "support/secret_echo.h"

namespace {

using namespace doctest;
using namespace translatetest;

// Builds a profile with separate vision and text models, so that a test can tell which of them was
// used.
state::ModelProfile profile(std::string id, std::string mode, std::string base_url, std::string key = "") {
  state::ModelProfile p;
  p.id = std::move(id);
  p.name = "方案 " + p.id;
  p.mode = std::move(mode);
  // Reads p.mode rather than the parameter, which has already been moved from; the line on
  // requires_api_key reads p.api_key for the same reason.
  p.provider = p.mode == "local" ? "ollama" : "openai_compatible";
  p.base_url = std::move(base_url);
  p.api_key = std::move(key);
  p.vlm_model = "vision-m";
  p.llm_model = "text-m";
  p.requires_api_key = !p.api_key.empty();
  return p;
}

state::VlmSettings settings_with(std::vector<state::ModelProfile> profiles) {
  state::VlmSettings s;
  s.profiles = std::move(profiles);
  // The first profile is the active one, and an empty list gives an empty id, which stands for
  // nothing configured.
  s.active_profile_id = s.profiles.empty() ? "" : s.profiles.front().id;
  return s;
}

// A local_only case c1 whose page p1 holds two blocks.
class TranslatePage : public DocVault {
 public:
  TranslatePage() {
    exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1'");
    add_page({"p1"});
    add_block({"b1", "p1", 0, "一"});
    add_block({"b2", "p1", 1, "二"});
  }
  // Stores each translation with the hash of its block's present text. The hashes must agree with
  // the texts set in the constructor, or the cache would not count as complete.
  void cache_everything(const std::string& lang = "en") const {
    ASSERT_TRUE(db::save_page_translations(db(), "c1", "p1", lang, "cached-m",
                                           {{"b1", db::sha256_text_hex("一"), "one"},
                                            {"b2", db::sha256_text_hex("二"), "two"}}));
  }
};

// The document is d1 in each request, so a case without that document can be tested by changing
// case_id alone. The language is passed as given, spaces and capitals included.
Json req(const std::string& case_id, const Json& lang, bool force, std::int64_t page_no = 1) {
  return {{"req", {{"case_id", case_id}, {"doc_id", "d1"}, {"page_no", page_no}, {"target_lang", lang}, {"force", force}}}};
}

TEST(TranslateCommand, CompleteCacheAnswersWithoutAnyEndpoint) {
  TranslatePage v;
  v.cache_everything();
  testsupport::FakeHttpServer fake;
  // With no profile at all, an answer can come from nowhere but the cache.
  Commands none(v.root(), v.db(), testsupport::ScriptedEngine::python(), settings_with({}));
  // The language is trimmed and lower-cased before the lookup, so "EN " finds the rows stored
  // under en.
  auto a = none.call("translate_document_page", req("c1", "EN ", false));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["cached"], true);
  EXPECT_EQ((*a)["complete"], true);
  EXPECT_EQ((*a)["target_lang"], "en");
  EXPECT_EQ((*a)["model_used"], "cached-m");
  // Forced, the same vault needs the endpoint that is not configured.
  EXPECT_EQ(error_of(none.call("translate_document_page", req("c1", "en", true))),
            "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案");

  fake.reply("POST", "/v1/chat/completions", 200, chat_answer(translations({{"b1", "uno"}, {"b2", "dos"}})));
  Commands local(v.root(), v.db(), testsupport::ScriptedEngine::python(),
                 settings_with({profile("loc", "local", fake.url() + "/v1/")}));
  auto forced = local.call("translate_document_page", req("c1", "en", true));
  ASSERT_TRUE(forced) << forced.error();
  // Both blocks go out in one request, and the complete cache did not keep the forced call from
  // sending it.
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ((*forced)["cached"], false);
  EXPECT_EQ((*forced)["model_used"], "text-m");
  EXPECT_EQ((*forced)["items"][1]["translated_markdown"], "dos");

  // The forced result has replaced the cached rows: block b1 now reads "uno" where it was "one".
  // The request count below stays at 1, since reading does not call the model.
  auto read = local.call("get_page_translations", {{"caseId", "c1"}, {"pageId", "p1"}, {"targetLang", " En"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["cached"], true);
  EXPECT_EQ((*read)["items"][0]["translated_markdown"], "uno");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(TranslateCommand, LookupsInOrderAndTheirMessages) {
  TranslatePage v;
  v.add_case("c2");
  v.exec("UPDATE cases SET security_level = 'local_only' WHERE id = 'c2'");
  // A host under .invalid never resolves: a refusal that failed would reach no one.
  const auto cloud = settings_with({profile("ds", "byok", "https://cloud-vendor.invalid/v1", "sk-cloud-0123456789")});
  Commands cmd(v.root(), v.db(), testsupport::ScriptedEngine::python(), cloud);
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  // The force flag changes which lookup fails first. For the unknown case c9, a forced call
  // reports the case, while an unforced one looks for the page to consult the cache and reports
  // the document. The language " FR " is quoted in its trimmed, lower-case form.
  const Case cases[] = {
      {"unknown case, forced", req("c9", "en", true), "案件不存在: c9"},
      {"unknown case: the page lookup comes first", req("c9", "en", false), "文书 d1 暂无页面数据"},
      {"case without the document", req("c2", "en", false), "文书 d1 暂无页面数据"},
      {"local_only case with a cloud profile only", req("c1", "en", false),
       state::resolve_endpoint_from(cloud, "local_only", "llm").error()},
      {"unsupported language", req("c1", " FR ", false), "不支持的翻译目标语言: fr（仅支持 zh / ja / en）"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(cmd.call("translate_document_page", c.args)), c.want) << c.name;
  // The expected text of that row comes from the resolver itself, so its beginning is pinned here;
  // otherwise the row would accept whatever the resolver says.
  EXPECT_TRUE(cases[3].want.starts_with("当前案件保密级别为「LOCAL_ONLY」")) << cases[3].want;
  // None of the refusals may leave a translation row behind.
  EXPECT_EQ(v.count("SELECT COUNT(*) FROM page_block_translations"), 0);
}

// An endpoint answering HTTP 500 that echoes the key JSON-escaped ("\/"),
// percent-encoded and in Base64 showed those forms in the translation error.
TEST(TranslateCommand, KeyEchoedEncodedByAFailingEndpointIsMaskedInTheError) {
  TranslatePage v;
  testsupport::FakeHttpServer fake;
  const std::string echo = testsupport::encoded_echo(testsupport::kSlashKey);
  fake.reply("POST", "/v1/chat/completions", 500, R"({"error":{"message":"bad key )" + echo + R"("}})");
  Commands cmd(v.root(), v.db(), testsupport::ScriptedEngine::python(),
               settings_with({profile("loc", "local", fake.url() + "/v1/", testsupport::kSlashKey)}));
  const std::string error = error_of(cmd.call("translate_document_page", req("c1", "en", true)));
  // Guards the access to the first request below. At least one is asked for, so the test does not
  // depend on how often a failing call is repeated.
  ASSERT_GE(fake.requests().size(), 1u) << error;
  // Shows that the key was really sent, so the masking is tested on the key in use. The plain
  // words "bad key" must survive it, which rules out an error that was simply dropped.
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer " + testsupport::kSlashKey);
  EXPECT_NE(error.find("bad key"), std::string::npos) << error;
  EXPECT_FALSE(testsupport::reveals(error, testsupport::kSlashKey)) << error;
}

TEST(TranslateCommand, LanguageIsRefusedBeforeTheVaultIsOpened) {
  TranslatePage v;
  // The database path lies in a folder that does not exist, so an attempt to open it would show as
  // a different error or as a created folder.
  const auto missing = v.tmp().path() / "elsewhere" / "out" / "vault" / "tessorin.db";
  Commands cmd(v.root(), missing, testsupport::ScriptedEngine::python(), settings_with({}));
  EXPECT_EQ(error_of(cmd.call("translate_document_page", req("c1", "fr", false))),
            "不支持的翻译目标语言: fr（仅支持 zh / ja / en）");
  // The read command quotes the language as it was given, with the trailing space, whereas the
  // translate command quotes the normalised form.
  EXPECT_EQ(error_of(cmd.call("get_page_translations", {{"caseId", "c1"}, {"pageId", "p1"}, {"targetLang", "de "}})),
            "不支持的翻译目标语言: de ");
  EXPECT_FALSE(std::filesystem::exists(v.tmp().path() / "elsewhere"));
}

TEST(TranslateCommand, RequestReader) {
  TranslatePage v;
  // With ja cached and no profile configured, an accepted request answers from the cache. A row
  // that expects success therefore shows that each field was read correctly.
  v.cache_everything("ja");
  Commands cmd(v.root(), v.db(), testsupport::ScriptedEngine::python(), settings_with({}));
  struct Case {
    const char* name;
    Json req;
    std::string want;  // "" answers from the cache, else part of the refusal
  };
  // Force may be left out or null, in the object as well as in the array, where four elements do
  // without it. The number 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // holds, and must be refused rather than wrapped to a negative page.
  const Case cases[] = {
      {"object", {{"case_id", "c1"}, {"doc_id", "d1"}, {"page_no", 1}, {"target_lang", "ja"}, {"extra", 1}}, ""},
      {"array of four", Json::array({"c1", "d1", 1, "ja"}), ""},
      {"array of five", Json::array({"c1", "d1", 1, "ja", false}), ""},
      {"force null", {{"case_id", "c1"}, {"doc_id", "d1"}, {"page_no", 1}, {"target_lang", "ja"}, {"force", nullptr}}, ""},
      {"array of three", Json::array({"c1", "d1", 1}), "struct TranslatePageRequest"},
      {"array of six", Json::array({"c1", "d1", 1, "ja", false, 1}), "struct TranslatePageRequest"},
      {"a string", "c1", "struct TranslatePageRequest"},
      {"page_no missing", {{"case_id", "c1"}, {"doc_id", "d1"}, {"target_lang", "ja"}}, "page_no"},
      {"page_no a fraction", {{"case_id", "c1"}, {"doc_id", "d1"}, {"page_no", 1.5}, {"target_lang", "ja"}}, "page_no"},
      {"page_no past the signed range",
       {{"case_id", "c1"}, {"doc_id", "d1"}, {"page_no", 9223372036854775808ull}, {"target_lang", "ja"}}, "page_no"},
      {"force a string", {{"case_id", "c1"}, {"doc_id", "d1"}, {"page_no", 1}, {"target_lang", "ja"}, {"force", "no"}},
       "force"},
  };
  for (const auto& c : cases) {
    auto a = cmd.call("translate_document_page", {{"req", c.req}});
    if (c.want.empty()) {
      ASSERT_TRUE(a) << c.name << ": " << a.error();
      EXPECT_EQ((*a)["cached"], true) << c.name;
      continue;
    }
    EXPECT_NE(error_of(a).find(c.want), std::string::npos) << c.name << ": " << error_of(a);
    // The refusal names the argument req as well as the faulty field or the expected struct.
    EXPECT_NE(error_of(a).find("req"), std::string::npos) << c.name << ": " << error_of(a);
  }
  for (const char* missing : {"caseId", "pageId", "targetLang"}) {
    Json args = {{"caseId", "c1"}, {"pageId", "p1"}, {"targetLang", "ja"}};
    // Each argument is tried twice, first absent and then, put back below, as a number; both
    // refusals must name it.
    args.erase(missing);
    EXPECT_NE(error_of(cmd.call("get_page_translations", args)).find(missing), std::string::npos) << missing;
    args[missing] = 1;
    EXPECT_NE(error_of(cmd.call("get_page_translations", args)).find(missing), std::string::npos) << missing;
  }
}

}  // namespace
