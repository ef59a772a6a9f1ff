#include <gtest/gtest.h>

#include "util/secret_mask.h"

namespace {

using util::Json;

TEST(SecretMask, MasksEveryOccurrenceOfLongEnoughSecrets) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"any shape, every occurrence", "a=Zx9-Q.w_8 b=Zx9-Q.w_8", {"Zx9-Q.w_8"}, "a=[REDACTED] b=[REDACTED]"},
      {"trimmed before use", "key QwErTy123456 end", {"  QwErTy123456\n"}, "key [REDACTED] end"},
      {"shorter than 8 stays", "pin 1234567 stays", {"1234567"}, "pin 1234567 stays"},
      {"8 characters are masked", "pin 12345678.", {"12345678"}, "pin [REDACTED]."},
      {"8 characters, not bytes", "键值键值键值键", {"键值键值键值键"}, "键值键值键值键"},
      {"a key holding another goes whole", "AAAAAAAAxyz1 AAAAAAAA", {"AAAAAAAA", "AAAAAAAAxyz1"},
       "[REDACTED] [REDACTED]"},
      {"empty and blank secrets are ignored", "nothing here", {"", "   "}, "nothing here"},
      {"no secret, text unchanged", "plain", {}, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::mask_secrets(c.text, c.secrets), c.want) << c.name;
  EXPECT_EQ(util::mask_secrets("k=abcdefgh1", std::vector<std::string>{"abcdefgh1"}, "••••"), "k=••••");
}

TEST(SecretMask, SecretMemberNames) {
  for (const char* name : {"api_key", "apiKey", "key", "KEY", "custom_api_key", "access_token", "refreshToken",
                           "client_secret", "credential", "Credentials", "password", "Authorization"})
    EXPECT_TRUE(util::is_secret_member_name(name)) << name;
  for (const char* name : {"input_tokens", "output_tokens", "total_tokens", "base_url", "model", "note"})
    EXPECT_FALSE(util::is_secret_member_name(name)) << name;
}

TEST(SecretMask, SecretValuesOfAnEngineConfiguration) {
  Json config = {{"asr", {{"api_key", "asr-key-0001"}, {"base_url", "http://127.0.0.1:9/v1"}}},
                 {"case_id", "c1-long-identifier"},
                 {"options", {{"max_tokens", 8192}, {"thinking", "disabled"}}},
                 {"profiles", {{{"token", " tok-abcdefgh "}}, {{"token", "tok-abcdefgh"}}, {{"token", "short"}}}},
                 {"vlm", {{"api_key", "vlm-key-0002"}, {"model", "vision-model-name"}}}};
  EXPECT_EQ(util::secret_values(config), (std::vector<std::string>{"asr-key-0001", "tok-abcdefgh", "vlm-key-0002"}));
  EXPECT_EQ(util::secret_values_in_text(config.dump()), util::secret_values(config));
  EXPECT_TRUE(util::secret_values_in_text("not json").empty());
}

TEST(SecretMask, HeldSecretsAreRememberedOnce) {
  util::hold_secret("held-secret-0001");
  util::hold_secret(" held-secret-0001 ");
  util::hold_secret("tiny");
  auto held = util::held_secrets();
  EXPECT_EQ(std::count(held.begin(), held.end(), "held-secret-0001"), 1);
  EXPECT_EQ(std::count(held.begin(), held.end(), "tiny"), 0);
}

}  // namespace
