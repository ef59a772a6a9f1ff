#include <gtest/gtest.h>

#include "telemetry/sanitize.h"
#include "util/secret_mask.h"

namespace {

using telemetry::sanitize_json_value;
using telemetry::sanitize_log_text;
using util::Json;

struct TextCase {
  std::string name;
  std::string in;
  std::string want;
};

TEST(SanitizeLogText, MasksSecretsTitlesAndPaths) {
  const std::string token40(40, 'x');
  const std::string key32 = "abcdefghijklmnopqrstuvwxyz012345";
  const TextCase cases[] = {
      {"empty", "", ""},
      {"blank", " \t\u3000", ""},
      {"plain text stays, blanks around it too", "  nothing here ", "  nothing here "},
      {"bearer token", "Authorization: Bearer " + token40 + " done", "Authorization: Bearer [REDACTED] done"},
      {"lower-case bearer", "bearer abc.def_ghi-jk", "Bearer [REDACTED]"},
      {"short bearer word stays", "bearer abcde ok", "bearer abcde ok"},
      {"api key", "key=sk-proj-ABCdef123 failed", "key=[REDACTED_API_KEY] failed"},
      {"short sk- stays", "task-sk-ab", "task-sk-ab"},
      {"admin key", "x ts_admin_" + key32 + ",", "x [REDACTED_ADMIN_KEY],"},
      {"short admin prefix stays", "ts_admin_ab", "ts_admin_ab"},
      {"refresh token", "rt=ts_rt_0123456789", "rt=[REDACTED_REFRESH_TOKEN]"},
      {"title", "读取《买卖合同（2024）》失败", "读取《<DOC>》失败"},
      {"two titles", "《甲》与《乙》", "《<DOC>》与《<DOC>》"},
      {"unclosed title stays", "读取《买卖合同失败", "读取《买卖合同失败"},
      {"home path with pdf", "open /Users/ann/case/Evidence.PDF", "open <LOCAL_PATH.pdf>"},
      {"path ends at a closing parenthesis", "(/home/ann/notes/a.pdf)", "(<LOCAL_PATH.pdf>)"},
      {"path without extension", "in /home/ann/notes", "in <LOCAL_PATH>"},
      {"dot file has no extension", "/root/.bashrc", "<LOCAL_PATH>"},
      {"name ending in a dot", "/mnt/disk/file.", "<LOCAL_PATH.>"},
      {"extension longer than 8", "/media/usb/a.verylongext", "<LOCAL_PATH>"},
      {"trailing slash", "/srv/share/box.d/", "<LOCAL_PATH.d>"},
      {"temp folder", "'/tmp/upload-1/scan.JPEG'", "'<LOCAL_PATH.jpeg>'"},
      {"removable media under /run", "/run/media/ann/USB/x.tar.gz", "<LOCAL_PATH.gz>"},
      {"macOS temp folders", "/private/var/folders/x/a.txt; /var/folders/y/b.md",
       "<LOCAL_PATH.txt>; <LOCAL_PATH.md>"},
      {"a line break ends a path", "/home/a/b.pdf\nnext", "<LOCAL_PATH.pdf>\nnext"},
      {"delimiters end a path", "[\"/home/a/x.doc\",`/home/b|c`]", "[\"<LOCAL_PATH.doc>\",`<LOCAL_PATH>|c`]"},
      {"drive letter path", "saved C:\\Users\\ann\\brief.DOCX, now", "saved <LOCAL_PATH.docx>, now"},
      {"drive letter path with slashes", "d:/cases/x", "<LOCAL_PATH>"},
      {"web address", "see https://example.com/x", "see http<LOCAL_PATH.x>"},
      {"non-path colon stays", "error: nothing", "error: nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_log_text(c.in, 1000), c.want) << c.name;
}

// Every leak that once reached the spool: held keys of any shape, JWTs,
// home-relative, UNC and server paths, and paths with spaces in them.
TEST(SanitizeLogText, SecretsAndPathsThatOnceLeakedAreMasked) {
  const std::string vendor_key = "QwErTy7788zxcvBNM55";  // no "sk-" prefix
  const std::string account_token = "acct.Tok-9f8e7d6c";
  util::hold_secret(vendor_key);
  util::hold_secret("  " + account_token + "\n");
  util::hold_secret("short1");  // too short to be masked by value
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSIsImV4cCI6OTk5fQ.c2lnbmF0dXJlLXBhcnQ";
  const TextCase cases[] = {
      {"held key in an echoed reply", "HTTP 500: invalid key " + vendor_key + " for model",
       "HTTP 500: invalid key [REDACTED] for model"},
      {"held key twice, glued to text", "k=" + vendor_key + vendor_key, "k=[REDACTED][REDACTED]"},
      {"held account token", "session " + account_token + " expired", "session [REDACTED] expired"},
      {"short held value stays", "code short1 ok", "code short1 ok"},
      {"JWT after token:", "token: " + jwt + " rejected", "token: [REDACTED_TOKEN] rejected"},
      {"unsigned JWT", "t=eyJhbGciOiJub25lIn0.eyJhIjoxfQ.", "t=[REDACTED_TOKEN]"},
      {"dotted words are no JWT", "eyJust.a.sentence", "eyJust.a.sentence"},
      {"path with spaces", "open /home/alice/Client Files/alice/Smith divorce/exhibit photo.png",
       "open <LOCAL_PATH.png>"},
      {"home-relative path", "saved ~/matters/Smith v Jones/brief.docx", "saved <LOCAL_PATH.docx>"},
      {"UNC path", "copy \\\\fileserver\\clients\\Smith divorce\\a.PDF failed", "copy <LOCAL_PATH>"},
      {"UNC path ending at a quote", "'\\\\nas\\share\\x.docx'", "'<LOCAL_PATH.docx>'"},
      {"server roots", "/data/clients/a.pdf; /opt/firm/b.txt; /var/lib/c.db; /srv/d",
       "<LOCAL_PATH.pdf>; <LOCAL_PATH.txt>; <LOCAL_PATH.db>; <LOCAL_PATH>"},
      {"path ends at a quote", "\"/home/a/Smith divorce.pdf\" missing", "\"<LOCAL_PATH.pdf>\" missing"},
      {"path ends at a comma", "/home/a/x y.pdf, retried", "<LOCAL_PATH.pdf>, retried"},
      {"path ends at a closing parenthesis", "(at /home/a/exhibit 1.png)", "(at <LOCAL_PATH.png>)"},
      {"path ends at a line break", "/home/a/b c.txt\r\nnext", "<LOCAL_PATH.txt>\r\nnext"},
      {"white space before the end stays", "/home/a/b.txt  ;x", "<LOCAL_PATH.txt>  ;x"},
      {"web address ends at white space", "GET http://127.0.0.1:9/v1 failed", "GET htt<LOCAL_PATH.v1> failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_log_text(c.in, 1000), c.want) << c.name;

  Json detail = {{"apiKey", "x"},         {"key", "y"},           {"credential", {{"a", 1}}}, {"Authorization", "B"},
                 {"clientSecret", "s"},   {"input_tokens", 7},    {"output_tokens", 8},      {"refreshToken", "r"},
                 {"note", vendor_key}};
  Json want = {{"apiKey", "[REDACTED]"},       {"key", "[REDACTED]"},   {"credential", "[REDACTED]"},
               {"Authorization", "[REDACTED]"}, {"clientSecret", "[REDACTED]"}, {"input_tokens", 7},
               {"output_tokens", 8},           {"refreshToken", "[REDACTED]"},  {"note", "[REDACTED]"}};
  EXPECT_EQ(sanitize_json_value(detail), want);
}

TEST(SanitizeLogText, CutsToTheLimitInCharacters) {
  EXPECT_EQ(sanitize_log_text(std::string(1000, 'a'), 1000), std::string(1000, 'a'));
  EXPECT_EQ(sanitize_log_text(std::string(1005, 'a'), 1000), std::string(1000, 'a') + "…");
  std::string cjk;
  for (int i = 0; i < 1001; ++i) cjk += "中";
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "中";
  EXPECT_EQ(sanitize_log_text(cjk, 1000), want + "…");
  // Masking comes before the cut: a marker never gets cut into a secret's place.
  EXPECT_EQ(sanitize_log_text("Bearer " + std::string(40, 'z'), 10), "Bearer [RE…");
  // Invalid UTF-8 never reaches the spool.
  EXPECT_EQ(sanitize_log_text("a\xff", 10), "a\uFFFD");
}

TEST(SanitizeJsonValue, MasksSecretMembersAndCutsSizes) {
  Json in = {{"access_token", "abc"}, {"input_tokens", 12},   {"Password", "pw"},      {"note", "at /home/a/b.pdf"},
             {"API_KEY_2", "k"},      {"client_secret", {1}}, {"tokens_used", "many"}, {"flag", true},
             {"nothing", nullptr}};
  Json want = {{"access_token", "[REDACTED]"}, {"input_tokens", 12},
               {"Password", "[REDACTED]"},     {"note", "at <LOCAL_PATH.pdf>"},
               {"API_KEY_2", "[REDACTED]"},    {"client_secret", "[REDACTED]"},
               {"tokens_used", "many"},        {"flag", true},
               {"nothing", nullptr}};
  EXPECT_EQ(sanitize_json_value(in), want);

  Json thirty = Json::array();
  for (int i = 0; i < 30; ++i) thirty.push_back(i);
  Json cut = sanitize_json_value(thirty);
  ASSERT_EQ(cut.size(), 25u);
  EXPECT_EQ(cut.back(), 24);

  Json forty = Json::object();
  for (int i = 39; i >= 0; --i) forty[(i < 10 ? "k0" : "k") + std::to_string(i)] = i;
  Json kept = sanitize_json_value(forty);
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_TRUE(kept.contains("k00"));
  EXPECT_TRUE(kept.contains("k29"));
  EXPECT_FALSE(kept.contains("k30"));

  EXPECT_EQ(sanitize_json_value(Json(std::string(1300, 'q'))), std::string(1200, 'q') + "…");
  // Rules apply at every level.
  EXPECT_EQ(sanitize_json_value(Json{{"a", {{"b", {{"refresh_token", "x"}, {"p", "Bearer 1234567"}}}}}}),
            (Json{{"a", {{"b", {{"refresh_token", "[REDACTED]"}, {"p", "Bearer [REDACTED]"}}}}}}));
}

TEST(SanitizeJsonValue, DeepNestingIsCutNotRecursedWithoutEnd) {
  Json deep = "leaf";
  for (int i = 0; i < 10000; ++i) deep = Json::array({std::move(deep)});
  Json out = sanitize_json_value(deep);
  int depth = 0;
  const Json* p = &out;
  while (p->is_array()) {
    p = &(*p)[0];
    ++depth;
  }
  EXPECT_EQ(depth, telemetry::kMaxDetailDepth);
  EXPECT_EQ(*p, "[TRUNCATED]");
}

}  // namespace
