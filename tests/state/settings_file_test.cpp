/*
 * Checks the settings file in both directions, from text to record and from record to bytes.
 * Loading yields nothing when the file is missing or is not valid JSON; otherwise it yields a
 * record in which unusable values have been repaired. The table of load cases writes each text to
 * a temporary file and inspects the record that comes back. The remaining tests fix the exact
 * layout, the file mode, the round trip, the write error and the behaviour on truncated text.
 */
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "state/known_hosts.h"
#include "state/profiles.h"
#include "state/settings.h"
#include "support/temp_dir.h"

namespace {

using state::VlmSettings;
using testsupport::TempDir;

// Keeps the list order, so comparisons check the sequence of profiles as well as their presence.
std::vector<std::string> ids(const VlmSettings& s) {
  std::vector<std::string> out;
  for (const auto& p : s.profiles) out.push_back(p.id);
  return out;
}

// Uses one fixed file name, so each text replaces the one before it in the same directory.
std::optional<VlmSettings> load_text(const TempDir& dir, const std::string& text) {
  return state::load_vlm_from_secret_file(dir.write(".deepseek.secret.json", text));
}

TEST(SettingsFile, DefaultsWhenNothingUsable) {
  TempDir dir;
  EXPECT_FALSE(state::load_vlm_from_secret_file(dir / "missing.json"));
  EXPECT_FALSE(load_text(dir, R"({"ui_lang": "en", )"));
  // Invalid UTF-8 inside one string makes the whole file unusable; the other values are not
  // salvaged.
  EXPECT_FALSE(load_text(dir, "{\"ui_lang\": \"\xff\xfe\"}"));
  // Valid JSON that is not an object counts as a record with nothing set. The caller gets the
  // defaults here, not the empty result given for text that cannot be parsed.
  auto from_array = load_text(dir, "[1, 2]");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, VlmSettings{});

  const VlmSettings d;
  EXPECT_EQ(d.base_url, state::hosts::kDashScopeBaseUrl);
  EXPECT_EQ(d.active_profile_id, "prof_primary");
  // The primary entry already uses the DashScope endpoint, and prof_dashscope_qwen3vl is not
  // listed beside it. The cases below show it joining the list when the primary points elsewhere.
  EXPECT_EQ(ids(d), (std::vector<std::string>{"prof_primary", "prof_deepseek_byok", "prof_ollama", "prof_lmstudio",
                                              "prof_tessorin_saas"}));
  EXPECT_EQ(d.profiles[0].name, "阿里云百炼 Qwen3-VL（推荐 BYOK）");
  EXPECT_EQ(d.profiles[0].mode, "byok");
  EXPECT_TRUE(d.profiles[0].requires_api_key);
  EXPECT_EQ(d.lawyer_profile.lawyer_title, "律师");
  EXPECT_EQ(d.model, "qwen3-vl-plus");
}

// Each stored text and what the loaded record must show.
struct LoadCase {
  // Reported through SCOPED_TRACE with any failure inside check, which names the stored text at
  // fault.
  const char* name;
  const char* json;
  std::function<void(const VlmSettings&)> check;
};

// The loader is looser than an update. It keeps 100 workers, where an update would cap them at 12,
// and it reads a dpi of 4294967596 as its low 32 bits: 4294967596 - 4294967296 = 300. Negative or
// fractional worker counts fall back to 5, and text values are trimmed and lower-cased before they
// are compared with the accepted words.
TEST(SettingsFile, LoaderRepairsAndRefusals) {
  const LoadCase cases[] = {
      {"placeholder key", R"({"vlm": {"api_key": "sk-请替换为你的密钥"}})",
       [](const VlmSettings& s) {
         // The template text asking for a key to be filled in counts as no key, both in the
         // top-level field and in the primary profile seeded from it.
         EXPECT_EQ(s.api_key, "");
         EXPECT_EQ(s.profiles[0].api_key, "");
       }},
      {"real key seeds primary", R"({"vlm": {"api_key": "sk-real", "provider": "deepseek", "base_url": "https://api.deepseek.com"}})",
       [](const VlmSettings& s) {
         EXPECT_EQ(s.api_key, "sk-real");
         EXPECT_EQ(s.profiles[0].name, "DeepSeek 官方（BYOK）");
         // With no stored list, the profiles are built from the vlm section. A DeepSeek primary
         // takes the place of prof_deepseek_byok and lets the DashScope entry in.
         EXPECT_EQ(ids(s), (std::vector<std::string>{"prof_primary", "prof_dashscope_qwen3vl", "prof_ollama",
                                                     "prof_lmstudio", "prof_tessorin_saas"}));
       }},
      {"dpi 200 pending", R"({"options": {"dpi": 200}})", [](const VlmSettings& s) { EXPECT_EQ(s.dpi, 300u); }},
      {"dpi 200 upgraded", R"({"options": {"dpi": 200, "dpi_upgraded_v031": true}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.dpi, 200u); }},
      {"dpi 200 flag false", R"({"options": {"dpi": 200, "dpi_upgraded_v031": false}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.dpi, 300u); }},
      {"dpi 201", R"({"options": {"dpi": 201}})",
       [](const VlmSettings& s) {
         // Just the value 200 is raised to 300, and then only while the upgrade flag is absent or
         // false. 201 is kept, and the missing flag still loads as true.
         EXPECT_EQ(s.dpi, 201u);
         EXPECT_TRUE(s.dpi_upgraded_v031);
       }},
      {"dpi low 32 bits", R"({"options": {"dpi": 4294967596}})", [](const VlmSettings& s) { EXPECT_EQ(s.dpi, 300u); }},
      {"workers negative", R"({"options": {"workers": -3}})", [](const VlmSettings& s) { EXPECT_EQ(s.workers, 5u); }},
      {"workers fraction", R"({"options": {"workers": 2.5}})", [](const VlmSettings& s) { EXPECT_EQ(s.workers, 5u); }},
      {"workers unlimited", R"({"options": {"workers": 100}})", [](const VlmSettings& s) { EXPECT_EQ(s.workers, 100u); }},
      {"tile overlap int", R"({"options": {"tile_overlap": 1}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.tile_overlap, 1.0); }},
      {"local ocr", R"({"options": {"local_ocr": "  RapidOCR "}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.local_ocr, "rapidocr"); }},
      {"local ocr unknown", R"({"options": {"local_ocr": "tesseract"}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.local_ocr, "auto"); }},
      {"ui lang caps", R"({"ui_lang": "  EN \n"})", [](const VlmSettings& s) { EXPECT_EQ(s.ui_lang, "en"); }},
      {"ui lang other", R"({"ui_lang": "fr"})", [](const VlmSettings& s) { EXPECT_EQ(s.ui_lang, "zh"); }},
      {"ui lang null", R"({"ui_lang": null})", [](const VlmSettings& s) { EXPECT_EQ(s.ui_lang, "zh"); }},
      {"send key", R"({"chat_send_key": "MOD_ENTER"})",
       [](const VlmSettings& s) { EXPECT_EQ(s.chat_send_key, "mod_enter"); }},
      {"llm profile blank", R"({"llm_profile_id": "   "})",
       [](const VlmSettings& s) { EXPECT_EQ(s.llm_profile_id, ""); }},
      {"flag of wrong type", R"({"cn_compliance_lock": "true", "advanced_mode": true})",
       [](const VlmSettings& s) {
         // The string "true" is not a boolean and does not switch the lock on. The bad value
         // affects its own field alone: advanced_mode next to it is still read.
         EXPECT_FALSE(s.cn_compliance_lock);
         EXPECT_TRUE(s.advanced_mode);
       }},
      {"court cloud", R"({"courtroom": {"engine_mode": "cloud_hybrid"}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.court_engine_mode, "local_gemma4_e2b"); }},
      {"court local caps", R"({"courtroom": {"engine_mode": " LOCAL_GEMMA4_E2B "}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.court_engine_mode, "local_gemma4_e2b"); }},
      {"court ids blank", R"({"courtroom": {"local_model_id": "  ", "mic_device_id": "  ", "auto_mute": false}})",
       [](const VlmSettings& s) {
         // A blank model id returns to the default, while a blank microphone id becomes empty.
         EXPECT_EQ(s.court_local_model_id, "gemma4:e2b");
         EXPECT_EQ(s.court_mic_device_id, "");
         EXPECT_FALSE(s.court_auto_mute);
       }},
      {"lawyer empty object", R"({"lawyer_profile": {}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.lawyer_profile, state::LawyerProfile({"", "", "", "", "", "", "", ""})); }},
      {"lawyer bad field", R"({"lawyer_profile": {"lawyer_name": 5, "law_firm_cn": "甲所"}})",
       [](const VlmSettings& s) { EXPECT_EQ(s.lawyer_profile, state::LawyerProfile{}); }},
      {"asr", R"({"asr": {"api_key": "请替换", "model": "m"}})",
       [](const VlmSettings& s) {
         // The placeholder test made on the vlm key does not extend to this one; the text is kept
         // as it stands.
         EXPECT_EQ(s.asr_api_key, "请替换");
         EXPECT_EQ(s.asr_model, "m");
       }},
      {"empty profile list", R"({"profiles": [], "active_profile_id": "x"})",
       [](const VlmSettings& s) {
         // An empty list is treated like a missing one, and the stored active id is dropped
         // together with it.
         EXPECT_EQ(s.active_profile_id, "prof_primary");
         EXPECT_EQ(s.profiles.size(), 5u);
       }},
      {"one bad profile drops the list",
       R"({"active_profile_id": "a", "profiles": [
            {"id": "a", "name": "A", "mode": "byok", "provider": "p", "base_url": "https://x.example", "api_key": "", "vlm_model": "v"},
            {"id": "b", "name": "B", "mode": "byok", "provider": "p", "base_url": "https://x.example", "api_key": ""}]})",
       [](const VlmSettings& s) {
         // The second profile has no vlm_model. One unreadable entry discards the whole list and
         // the stored active id, even though "a" itself was complete.
         EXPECT_EQ(s.active_profile_id, "prof_primary");
         EXPECT_EQ(s.profiles[0].id, "prof_primary");
       }},
      {"stored list completed",
       R"({"active_profile_id": "a", "profiles": [
            {"id": "a", "name": "A", "mode": "byok", "provider": "p", "base_url": "https://x.example", "api_key": "k", "vlm_model": "v", "extra": 1}]})",
       [](const VlmSettings& s) {
         // A usable list keeps its own entries first and gains these two at the end; the local and
         // DeepSeek built-ins are not added.
         EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "prof_dashscope_qwen3vl", "prof_tessorin_saas"}));
         // llm_model may be missing and reads as empty, and the key requirement is worked out from
         // the public URL. The unknown "extra" member is ignored.
         EXPECT_EQ(s.profiles[0].llm_model, "");
         EXPECT_TRUE(s.profiles[0].requires_api_key);
         EXPECT_EQ(s.base_url, "https://x.example");  // legacy fields follow the active profile
         EXPECT_EQ(s.api_key, "k");
       }},
      {"other saas profile kept alone",
       R"({"profiles": [
            {"id": "mine", "name": "M", "mode": "saas", "provider": "saas", "base_url": "https://dashscope.aliyuncs.com/x", "api_key": "", "vlm_model": "v"}]})",
       [](const VlmSettings& s) { EXPECT_EQ(ids(s), std::vector<std::string>{"mine"}); }},
      {"active names nothing",
       R"({"vlm": {"provider": "legacy"}, "active_profile_id": "ghost", "profiles": [
            {"id": "a", "name": "A", "mode": "byok", "provider": "p", "base_url": "https://x.example", "api_key": "", "vlm_model": "v"}]})",
       [](const VlmSettings& s) {
         // With a usable list, an active id that matches no profile is kept. There is then nothing
         // to mirror, so the top-level provider stays as the vlm section gave it.
         EXPECT_EQ(s.active_profile_id, "ghost");
         EXPECT_EQ(s.provider, "legacy");
       }},
      {"legacy ollama url", R"({"vlm": {"base_url": "http://127.0.0.1:11434/v1", "provider": "ollama"}})",
       [](const VlmSettings& s) {
         // A primary on the local Ollama address stands in for prof_ollama, which is therefore
         // absent.
         EXPECT_EQ(ids(s), (std::vector<std::string>{"prof_primary", "prof_dashscope_qwen3vl", "prof_deepseek_byok",
                                                     "prof_lmstudio", "prof_tessorin_saas"}));
         EXPECT_EQ(s.profiles[0].mode, "local");
         EXPECT_EQ(s.profiles[0].name, "本机模型（ollama）");
         EXPECT_FALSE(s.profiles[0].requires_api_key);
       }},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = load_text(dir, c.json);
    // Ends the test at the first text that fails to load, since check needs a record to look at.
    ASSERT_TRUE(s);
    c.check(*s);
  }
}

TEST(SettingsFile, WrittenBytesAndRoundTrip) {
  TempDir dir;
  VlmSettings s;
  s.ui_lang = "ja";
  s.lawyer_profile.lawyer_name = "张三";
  s.dpi_upgraded_v031 = false;  // written as true whatever the record holds
  s.profiles[0].api_key = "sk-secret-key-123456";
  // The key was set on the profile directly, and loading makes the top-level fields follow the
  // active profile. Without this step s.api_key would still be empty and the comparison with the
  // loaded record would fail.
  state::sync_legacy_fields_from_active(s);
  const auto path = dir / ".deepseek.secret.json";
  ASSERT_TRUE(state::write_settings_file(path, s));

  const std::string text = testsupport::read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"active_profile_id\": \"prof_primary\",\n  \"advanced_mode\": false,\n  \"asr\": {\n    \"api_key\": \"\",\n"));
  EXPECT_TRUE(text.ends_with("\n  }\n}\n"));
  EXPECT_NE(text.find("\"lawyer_name\": \"张三\""), std::string::npos);
  EXPECT_NE(text.find("\"security_level\": \"byok\""), std::string::npos);
  EXPECT_NE(text.find("\"dpi_upgraded_v031\": true"), std::string::npos);
  EXPECT_EQ(text, util::dump_pretty(util::Json::parse(text)));  // sorted keys, two-space indent at every level

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode has to be exactly read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto back = state::load_vlm_from_secret_file(path);
  ASSERT_TRUE(back);
  // Brings the expected record in line with the file, which always carries true.
  s.dpi_upgraded_v031 = true;
  EXPECT_EQ(*back, s);
  // A second write of the read-back record gives the same bytes.
  ASSERT_TRUE(state::write_settings_file(path, *back));
  EXPECT_EQ(testsupport::read_file(path), text);
}

TEST(SettingsFile, ValuesTheReaderRefusesDoNotRoundTrip) {
  TempDir dir;
  VlmSettings s;
  // An update accepts this value and the writer stores it, but the loader turns it back into the
  // local engine. The choice therefore lasts in memory until the file is next read.
  s.court_engine_mode = "cloud_hybrid";
  const auto path = dir / ".deepseek.secret.json";
  ASSERT_TRUE(state::write_settings_file(path, s));
  EXPECT_EQ(state::load_vlm_from_secret_file(path)->court_engine_mode, "local_gemma4_e2b");
}

TEST(SettingsFile, WriteFailureNamesTheSystemError) {
  TempDir dir;
  // The writer does not create a missing parent folder. The message is a fixed prefix followed by
  // the system's own error text.
  auto r = state::write_settings_file(dir / "no-such-folder" / ".deepseek.secret.json", VlmSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "保存配置失败: No such file or directory");
}

// A file cut short anywhere loads as the defaults or as a record, never worse.
TEST(SettingsFile, TruncatedAtEveryByte) {
  TempDir dir;
  VlmSettings s;
  s.ui_lang = "en";
  // Characters of several bytes make some of the cuts below fall inside a character.
  s.profiles[1].api_key = "密钥-abcdefghijklmnop";
  const std::string full = state::settings_file_text(s);
  // Stops one byte short of the full text, which is checked separately at the end. The last cut
  // removes just the final newline, so what remains is still complete JSON and loads.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto loaded = state::settings_from_text(std::string_view(full).substr(0, n));
    if (loaded) {
      EXPECT_FALSE(loaded->profiles.empty()) << n;
    }
  }
  EXPECT_EQ(*load_text(dir, full), s);
}

}  // namespace
