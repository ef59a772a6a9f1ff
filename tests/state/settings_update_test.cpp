/*
 * Checks partial updates: JSON is read into a payload of optional fields, update_settings applies
 * it, and the outcome is looked up in memory, in the returned view and on disk. Bad input can stop
 * at two points: the reader refuses wrong types, and update_settings refuses an unusable database
 * path before it applies anything. Other values outside their range are clamped or replaced and
 * not refused. A failed write is reported, but the change stays in memory.
 */
#include <sys/stat.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/temp_dir.h"

namespace {

using state::AppState;
using state::UpdateSettingsPayload;
using state::VlmSettings;
using testsupport::TempDir;

// Hands back the reader's result unchecked, so tests of refused payloads can look at the failure
// themselves.
std::expected<UpdateSettingsPayload, std::string> payload(const char* json) {
  return util::read_record_from<UpdateSettingsPayload>(util::Json::parse(json));
}

struct Fixture {
  TempDir dir;
  // Nothing here creates the out/vault folders. The concurrent test relies on that when it expects
  // the settings file to be the sole entry in the root.
  AppState app{dir.path(), dir / "out/vault/tessorin.db", "python3"};
  // Returns the settings themselves and not the view from update_settings, because the view
  // carries masked keys.
  VlmSettings update(const char* json) {
    auto p = payload(json);
    EXPECT_TRUE(p) << json;
    auto r = app.update_settings(*p);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return app.get_settings();
  }
};

struct UpdateCase {
  const char* json;
  std::function<void(const VlmSettings&)> check;
};

TEST(SettingsUpdate, AcceptListsAndClamps) {
  // Words are trimmed and lower-cased, and one outside the accepted set becomes the default:
  // "english" gives "zh". Numbers are clamped instead: dpi to 72..400, workers to 1..12,
  // max_tokens to 512..32768, tile_overlap to 0..0.25.
  const UpdateCase cases[] = {
      {R"({"ui_lang": "  EN "})", [](const VlmSettings& s) { EXPECT_EQ(s.ui_lang, "en"); }},
      {R"({"ui_lang": "english"})", [](const VlmSettings& s) { EXPECT_EQ(s.ui_lang, "zh"); }},
      {R"({"chat_send_key": "MOD_ENTER"})", [](const VlmSettings& s) { EXPECT_EQ(s.chat_send_key, "mod_enter"); }},
      {R"({"chat_send_key": "ctrl_enter"})", [](const VlmSettings& s) { EXPECT_EQ(s.chat_send_key, "enter"); }},
      {R"({"compute_routing_mode": "Split"})", [](const VlmSettings& s) { EXPECT_EQ(s.compute_routing_mode, "split"); }},
      {R"({"dpi": 50})", [](const VlmSettings& s) { EXPECT_EQ(s.dpi, 72u); }},
      {R"({"dpi": 1000})", [](const VlmSettings& s) { EXPECT_EQ(s.dpi, 400u); }},
      {R"({"workers": 0})", [](const VlmSettings& s) { EXPECT_EQ(s.workers, 1u); }},
      {R"({"workers": 99})", [](const VlmSettings& s) { EXPECT_EQ(s.workers, 12u); }},
      {R"({"max_tokens": 100})", [](const VlmSettings& s) { EXPECT_EQ(s.max_tokens, 512u); }},
      {R"({"max_tokens": 100000})", [](const VlmSettings& s) { EXPECT_EQ(s.max_tokens, 32768u); }},
      {R"({"tile_overlap": -1})", [](const VlmSettings& s) { EXPECT_EQ(s.tile_overlap, 0.0); }},
      {R"({"tile_overlap": 0.5})", [](const VlmSettings& s) { EXPECT_EQ(s.tile_overlap, 0.25); }},
      {R"({"local_ocr": " Apple_Vision "})", [](const VlmSettings& s) { EXPECT_EQ(s.local_ocr, "apple_vision"); }},
      {R"({"tile_grid": "  ", "thinking": " enabled "})",
       [](const VlmSettings& s) {
         EXPECT_EQ(s.tile_grid, "");
         EXPECT_EQ(s.thinking, "enabled");
       }},
      {R"({"asr_model": "", "asr_base_url": " http://10.0.0.3 "})",
       [](const VlmSettings& s) {
         EXPECT_EQ(s.asr_model, "");
         EXPECT_EQ(s.asr_base_url, "http://10.0.0.3");
       }},
      {R"({"lawyer_profile": {"lawyer_name": " 李四 ", "lawyer_title": "  "}})",
       [](const VlmSettings& s) {
         EXPECT_EQ(s.lawyer_profile.lawyer_name, "李四");
         // A blank title goes back to the default here, whereas the loader leaves a title missing
         // from a stored lawyer profile empty.
         EXPECT_EQ(s.lawyer_profile.lawyer_title, "律师");
       }},
      {R"({"court_engine_mode": " Cloud_Hybrid "})",
       [](const VlmSettings& s) { EXPECT_EQ(s.court_engine_mode, "cloud_hybrid"); }},
      {R"({"court_engine_mode": "cloud"})", [](const VlmSettings& s) { EXPECT_EQ(s.court_engine_mode, "local_gemma4_e2b"); }},
      {R"({"court_local_model_id": " ", "court_mic_device_id": " "})",
       [](const VlmSettings& s) {
         EXPECT_EQ(s.court_local_model_id, "gemma4:e2b");
         EXPECT_EQ(s.court_mic_device_id, "");
       }},
      {R"({"advanced_mode": true, "telemetry_enabled": false, "unknown_key": [1]})",
       [](const VlmSettings& s) {
         // An unknown key is skipped whatever its type, and the known fields beside it still
         // apply.
         EXPECT_TRUE(s.advanced_mode);
         EXPECT_FALSE(s.telemetry_enabled);
       }},
      {R"({"llm_profile_id": "prof_ollama"})", [](const VlmSettings& s) { EXPECT_EQ(s.llm_profile_id, "prof_ollama"); }},
      {R"({"llm_profile_id": "ghost"})", [](const VlmSettings& s) { EXPECT_EQ(s.llm_profile_id, ""); }},
      {R"({"active_profile_id": "ghost", "provider": ""})",
       [](const VlmSettings& s) {
         // An unknown active id is ignored, so the edit goes to the profile that was already
         // active. The empty provider is stored as given; a blank API key, by contrast, would
         // leave the old one.
         EXPECT_EQ(s.active_profile_id, "prof_primary");
         EXPECT_EQ(s.profiles[0].provider, "");
         EXPECT_EQ(s.provider, "");
       }},
      {R"({"active_profile_id": " prof_ollama ", "model": " llava ", "api_key": " sk-new "})",
       [](const VlmSettings& s) {
         // The switch happens before the field edits. Model and key therefore land on prof_ollama,
         // at index 2, and the primary profile keeps its own model.
         EXPECT_EQ(s.active_profile_id, "prof_ollama");
         EXPECT_EQ(s.profiles[2].vlm_model, "llava");
         EXPECT_EQ(s.profiles[2].api_key, "sk-new");
         EXPECT_EQ(s.profiles[0].vlm_model, "qwen3-vl-plus");
         EXPECT_EQ(s.model, "llava");
         EXPECT_EQ(s.api_key, "sk-new");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new state for each row, so every result starts from the defaults.
    Fixture f;
    c.check(f.update(c.json));
  }
}

TEST(SettingsUpdate, AnyDpiMarksTheUpgradeDone) {
  Fixture f;
  VlmSettings old;
  // A record from before the dpi upgrade, in which 200 would still be raised to 300 on loading.
  // Choosing 200 on purpose has to set the flag and survive a reload.
  old.dpi_upgraded_v031 = false;
  AppState app(f.dir.path(), f.dir / "db", "python3", old);
  ASSERT_TRUE(app.update_settings(*payload(R"({"dpi": 200})")));
  EXPECT_TRUE(app.get_settings().dpi_upgraded_v031);
  EXPECT_EQ(state::load_vlm_from_secret_file(app.settings_file_path())->dpi, 200u);
}

TEST(SettingsUpdate, UnreadablePayloads) {
  // Unlike the loader, the payload reader repairs nothing. It refuses 300.0 although the value is
  // whole, and 4294967296, which is one more than 32 bits can hold. A wrong type inside the nested
  // lawyer profile refuses the whole payload.
  for (const char* json : {R"({"dpi": -5})", R"({"dpi": 300.5})", R"({"dpi": 300.0})", R"({"dpi": 4294967296})",
                           R"({"advanced_mode": "true"})", R"({"ui_lang": 1})",
                           R"({"lawyer_profile": {"lawyer_name": 3}})", R"({"lawyer_profile": "x"})"})
    EXPECT_FALSE(payload(json)) << json;
  // Null is allowed for an optional field, also for the nested record.
  EXPECT_TRUE(payload(R"({"dpi": null, "lawyer_profile": null})"));
}

TEST(SettingsUpdate, MaskedOrBlankKeysNeverReplaceStoredOnes) {
  Fixture f;
  f.update(R"({"api_key": "sk-original-secret-0001", "asr_api_key": "asr-original-secret-01"})");
  const auto view = f.app.public_settings();
  // "ab••••cd" is not the mask of either stored key, so it is the bullets that mark a value as
  // masked and not a match with the stored key.
  for (const std::string& key : {view.api_key_masked, std::string(""), std::string("   "), std::string("ab••••cd")}) {
    util::Json j = {{"api_key", key}, {"asr_api_key", key}};
    auto p = util::read_record_from<UpdateSettingsPayload>(j);
    ASSERT_TRUE(p);
    ASSERT_TRUE(f.app.update_settings(*p));
    const auto s = f.app.get_settings();
    EXPECT_EQ(s.api_key, "sk-original-secret-0001") << key;
    // The key is held in the active profile as well as at the top level, and both copies must
    // survive.
    EXPECT_EQ(s.profiles[0].api_key, "sk-original-secret-0001") << key;
    EXPECT_EQ(s.asr_api_key, "asr-original-secret-01") << key;
  }
}

TEST(SettingsUpdate, EmptyUpdateRewritesTheFile) {
  Fixture f;
  // Building the state writes nothing, so the file found below comes from the empty update.
  ASSERT_FALSE(std::filesystem::exists(f.app.settings_file_path()));
  auto r = f.app.update_settings(*payload("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ui_lang, "zh");
  EXPECT_EQ(testsupport::read_file(f.app.settings_file_path()), state::settings_file_text(VlmSettings{}));
}

TEST(SettingsUpdate, DatabasePath) {
  Fixture f;
  const auto before = f.app.get_db_path();
  // A blank path means no change and is not an error.
  f.update(R"({"db_path": "   "})");
  EXPECT_EQ(f.app.get_db_path(), before);

  // Relative paths and file: URIs are refused, the scheme in either letter case.
  for (const char* bad : {"relative/tessorin.db", "file:/tmp/x.db?mode=memory", "FILE:///tmp/x.db"}) {
    // The valid ui_lang goes along to show that the path is checked before any field is applied.
    util::Json j = {{"db_path", bad}, {"ui_lang", "en"}};
    auto r = f.app.update_settings(*util::read_record_from<UpdateSettingsPayload>(j));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find(bad), std::string::npos);
    EXPECT_EQ(f.app.get_db_path(), before);
    EXPECT_EQ(f.app.get_settings().ui_lang, "zh");  // nothing applied
  }

  const auto target = f.dir / "elsewhere" / "v.db";
  util::Json j = {{"db_path", " " + target.string() + " "}};
  auto r = f.app.update_settings(*util::read_record_from<UpdateSettingsPayload>(j));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->db_path, target.string());
  EXPECT_EQ(f.app.get_db_path(), target);
  // The database path is not saved in the settings file; the change lives in this AppState.
  EXPECT_EQ(testsupport::read_file(f.app.settings_file_path()).find("elsewhere"), std::string::npos);
}

TEST(SettingsUpdate, FailedWriteKeepsTheChangeInMemory) {
  TempDir dir;
  // The root folder does not exist, so the file cannot be written. An error from update_settings
  // therefore doesn't mean that the old settings are still in force.
  AppState app(dir / "missing-root", dir / "db", "python3");
  auto r = app.update_settings(*payload(R"({"ui_lang": "ja"})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保存配置失败: ")) << r.error();
  EXPECT_EQ(app.get_settings().ui_lang, "ja");
}

// However the writers interleave, the file ends with the last change made.
TEST(SettingsUpdate, ConcurrentWritesEndWithTheLatestRecord) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 25; ++i) {
        // The grid text differs for each of the 100 updates, so a stale file could not pass for
        // the latest one. The worker count stays within 1..12 and is not clamped: t = 3, i = 24
        // gives 27 % 12 + 1 = 4.
        util::Json j = {{"tile_grid", std::to_string(t) + "x" + std::to_string(i)}, {"workers", (t + i) % 12 + 1}};
        ASSERT_TRUE(f.app.update_settings(*util::read_record_from<UpdateSettingsPayload>(j)));
      }
    });
  // Memory and file are compared only after every writer has finished.
  for (auto& th : threads) th.join();
  auto on_disk = state::load_vlm_from_secret_file(f.app.settings_file_path());
  ASSERT_TRUE(on_disk);
  // Which thread comes last is left open; what matters is that file and memory agree on it.
  EXPECT_EQ(*on_disk, f.app.get_settings());
  struct stat st {};
  ASSERT_EQ(stat(f.app.settings_file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
