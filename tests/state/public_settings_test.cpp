/*
 * Checks what the state shows to the outside: how a key is masked, and the public view with its
 * JSON form. The view test starts from a deliberately odd record and follows it through
 * public_settings and to_json.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;

TEST(PublicSettings, MaskedKeys) {
  struct Case {
    const char* key;
    const char* masked;
  };
  // Keys are trimmed first, the ideographic space included, and length counts characters, not
  // bytes: the last row is 16 characters in 48 bytes and shows four at each end.
  const Case cases[] = {
      {"", ""},
      {" \t\u3000", ""},
      {"a", "••••"},
      {"sk-12345", "••••"},
      {"sk-1234567890ab", "••••"},          // 15 characters: nothing shown
      {"sk-1234567890abc", "sk-1••••0abc"},  // 16 characters
      {"  sk-1234567890abcdef  ", "sk-1••••cdef"},
      {"密钥一二三四五六七八九十甲乙丙丁", "密钥一二••••甲乙丙丁"},
  };
  for (const auto& c : cases) EXPECT_EQ(state::mask_key(c.key), c.masked) << c.key;
}

TEST(PublicSettings, ViewOfTheState) {
  TempDir dir;
  state::VlmSettings s;
  s.api_key = "  ";
  s.asr_api_key = "asr-key-0123456789";
  s.profiles[0].api_key = "sk-profile-0123456789";
  s.profiles[1].base_url = "";
  s.active_profile_id = "ghost";
  // The byte 0xff is not valid UTF-8; the view replaces it with U+FFFD so that it can be written
  // as JSON.
  const std::string odd_root = dir.path().string() + "/r\xff";
  state::AppState app(odd_root, dir / "db.sqlite", "python3", s);
  app.set_db_path(dir / "other.db");

  const auto v = app.public_settings();
  EXPECT_EQ(v.vault_root, dir.path().string() + "/r\uFFFD");
  EXPECT_EQ(v.db_path, (dir / "other.db").string());
  EXPECT_EQ(v.python_path, "python3");
  EXPECT_FALSE(v.has_api_key);
  EXPECT_EQ(v.api_key_masked, "");
  EXPECT_TRUE(v.has_asr_api_key);
  EXPECT_EQ(v.asr_api_key_masked, "asr-••••6789");
  EXPECT_EQ(v.active_profile_id, "ghost");
  ASSERT_EQ(v.profiles.size(), s.profiles.size());
  EXPECT_TRUE(v.profiles[0].has_api_key);
  EXPECT_EQ(v.profiles[0].network_scope, "public");
  EXPECT_EQ(v.profiles[1].network_scope, "invalid");
  EXPECT_EQ(v.profiles[2].network_scope, "loopback");

  const std::string json = util::dump_compact(state::to_json(v));
  // Both keys contain this run of digits, while a mask shows at most "6789" of it.
  EXPECT_EQ(json.find("0123456789"), std::string::npos);  // no key in the clear
  EXPECT_TRUE(json.starts_with(R"({"ui_lang":"zh","chat_send_key":"enter","compute_routing_mode":"unified","llm_profile_id":"","vault_root":)"));
  const auto j = util::Json::parse(json);
  // Changes whenever a field is added to the view or removed from it.
  EXPECT_EQ(j.size(), 39u);
  EXPECT_FALSE(j.contains("dpi_upgraded_v031"));
  EXPECT_EQ(util::dump_compact(state::to_json(v.profiles[0])).substr(0, 6), R"({"id":)");
  EXPECT_EQ(util::dump_compact(state::to_json(v.lawyer_profile)),
            R"({"law_firm_cn":"","law_firm_en":"","law_firm_address":"","law_firm_phone":"","lawyer_name":"","lawyer_title":"律师","lawyer_license_no":"","lawyer_phone":""})");
}

}  // namespace
