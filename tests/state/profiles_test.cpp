/*
 * Exercises the profile operations of AppState (insert or update, select, delete) and the built-in
 * list derived from the older single-endpoint fields. A helper completes a partial request, parses
 * it into the payload record and hands it on to an AppState rooted in a temporary directory.
 * Results are read back through the settings copy, the public view and the settings file under
 * that root. Steps inside a test build on one another: later checks rely on the profiles, keys and
 * active identifier that earlier steps left behind.
 */
#include <regex>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/temp_dir.h"

namespace {

using state::AppState;
using state::UpsertProfilePayload;
using testsupport::TempDir;

// Lays the given fields over a complete, valid request, so a case names just what it varies. No id
// is in the base, so a caller that leaves it out asks for a generated one. The merged fields must
// still parse, because the result is dereferenced.
UpsertProfilePayload upsert(util::Json j) {
  util::Json base = {{"name", "Box"}, {"mode", ""}, {"provider", "vllm"}, {"base_url", "http://192.168.1.9:8000/v1"},
                     {"vlm_model", "qwen-vl"}};
  base.update(j);
  auto p = util::read_record_from<UpsertProfilePayload>(base);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return *p;
}

struct Fixture {
  // Must stay ahead of app: members are initialised in declaration order and app's arguments read
  // dir. Destruction runs the other way, so the directory outlives the app.
  TempDir dir;
  AppState app{dir.path(), dir / "db", "python3"};
  const state::ModelProfile* find(const std::string& id) {
    // The static copy keeps the returned pointer valid after the call. The next find on the same
    // thread overwrites it, so don't hold one result across another call.
    static thread_local state::VlmSettings copy;
    copy = app.get_settings();
    for (const auto& p : copy.profiles)
      if (p.id == id) return &p;
    return nullptr;
  }
};

// A mode that is recognised after trimming wins, so " saas " is stored as "saas". Anything else is
// derived from the host: a private address gives on_premise, loopback gives local, a public host
// gives byok. The key requirement looks at the host alone, which is why "local" on a public URL
// still needs a key.
TEST(Profiles, ModeAndKeyRequirementFollowTheHost) {
  struct Case {
    const char* mode;
    const char* url;
    const char* stored_mode;
    bool requires_key;
  };
  const Case cases[] = {
      {"whatever", "http://192.168.3.4:8000/v1", "on_premise", false},
      {"", "127.0.0.1:11434", "local", false},
      {"", "localhost:1234/v1", "local", false},
      {"", "https://api.example.com/v1", "byok", true},
      {" saas ", "https://api.example.com/v1", "saas", true},
      {"local", "https://api.example.com/v1", "local", true},
  };
  for (const auto& c : cases) {
    // A fresh state for each row makes "p1" an insertion every time, so no stored mode carries
    // over from the row before.
    Fixture f;
    auto r = f.app.upsert_model_profile(upsert({{"id", "p1"}, {"mode", c.mode}, {"base_url", c.url}}));
    ASSERT_TRUE(r) << c.url;
    const auto* p = f.find("p1");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mode, c.stored_mode) << c.url;
    EXPECT_EQ(p->requires_api_key, c.requires_key) << c.url;
  }
}

TEST(Profiles, UpsertAddsAndActivates) {
  Fixture f;
  // Three defaults meet here: a blank provider becomes "custom", a missing id is generated, and a
  // missing activate flag activates the profile.
  auto r = f.app.upsert_model_profile(upsert({{"provider", "   "}, {"api_key", " sk-box "}}));
  ASSERT_TRUE(r);
  const auto s = f.app.get_settings();
  // New profiles are appended, so the added one is last.
  const auto& added = s.profiles.back();
  EXPECT_TRUE(std::regex_match(added.id, std::regex("prof_[0-9a-f]{8}"))) << added.id;
  EXPECT_EQ(added.provider, "custom");
  EXPECT_EQ(added.api_key, "sk-box");
  EXPECT_EQ(s.active_profile_id, added.id);
  // The top-level fields mirror whichever profile is active, so activation has to move them as
  // well.
  EXPECT_EQ(s.base_url, "http://192.168.1.9:8000/v1");
  EXPECT_EQ(r->active_profile_id, added.id);
  EXPECT_EQ(r->profiles.back().network_scope, "private");
  // The view never carries the key; the file, which is the key store, does.
  EXPECT_EQ(util::dump_compact(state::to_json(*r)).find("sk-box"), std::string::npos);
  EXPECT_NE(testsupport::read_file(f.app.settings_file_path()).find("sk-box"), std::string::npos);

  // The id is trimmed before it is stored, hence the lookup of "mine" below.
  ASSERT_TRUE(f.app.upsert_model_profile(upsert({{"id", " mine "}, {"activate", false}})));
  EXPECT_EQ(f.app.get_settings().active_profile_id, added.id);
  EXPECT_NE(f.find("mine"), nullptr);
}

TEST(Profiles, UpsertOfAnExistingProfileKeepsOrClearsItsKey) {
  Fixture f;
  ASSERT_TRUE(f.app.upsert_model_profile(upsert({{"id", "p"}, {"api_key", "sk-first-key-0123456"}})));
  // Taken by value, so it still holds the mask of the first key after later calls change that key.
  // The key has 20 characters, enough for its ends to show: "sk-f••••3456".
  const std::string masked = f.app.public_settings().api_key_masked;
  ASSERT_NE(masked.find("••••"), std::string::npos);

  // A client that sends the masked key back has not changed it: the stored key stays while the
  // other fields are applied.
  ASSERT_TRUE(f.app.upsert_model_profile(upsert({{"id", "p"}, {"name", "Renamed"}, {"api_key", masked}})));
  EXPECT_EQ(f.find("p")->api_key, "sk-first-key-0123456");
  EXPECT_EQ(f.find("p")->name, "Renamed");
  // A null key also means unchanged; removing a key takes the explicit flag used next.
  ASSERT_TRUE(f.app.upsert_model_profile(upsert({{"id", "p"}, {"api_key", nullptr}})));
  EXPECT_EQ(f.find("p")->api_key, "sk-first-key-0123456");
  // The clear flag outranks a key in the same request, so "sk-second" is dropped and not stored.
  ASSERT_TRUE(f.app.upsert_model_profile(upsert({{"id", "p"}, {"api_key", "sk-second"}, {"clear_api_key", true}})));
  EXPECT_EQ(f.find("p")->api_key, "");
  EXPECT_EQ(f.app.get_profile_api_key("p"), "");
  ASSERT_TRUE(f.app.upsert_model_profile(upsert({{"id", "p"}, {"api_key", "sk-third"}})));
  EXPECT_EQ(f.app.get_profile_api_key("p"), "sk-third");
  // An unknown profile answers like one without a key, so the result cannot tell the two apart.
  EXPECT_EQ(f.app.get_profile_api_key("nope"), "");

  // A new profile never stores a masked key.
  ASSERT_TRUE(f.app.upsert_model_profile(upsert({{"id", "q"}, {"api_key", masked}})));
  EXPECT_EQ(f.app.get_profile_api_key("q"), "");
}

TEST(Profiles, UpsertRefusals) {
  Fixture f;
  const auto before = f.app.get_settings();
  struct Case {
    util::Json fields;
    std::string message;
  };
  const std::string url_message =
      "请填写有效的 Base URL（例如 https://api.deepseek.com 或 http://127.0.0.1:11434/v1）";
  const Case cases[] = {
      {{{"name", "  "}, {"base_url", ""}}, "算力方案名称不能为空"},
      {{{"base_url", "   "}}, url_message},
      {{{"base_url", "http:///v1"}}, url_message},
      {{{"vlm_model", " "}}, "视觉解析模型（VLM）名称不能为空"},
  };
  for (const auto& c : cases) {
    auto r = f.app.upsert_model_profile(upsert(c.fields));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // Compared once after all the refusals, so a partial change left by one of them would show here.
  EXPECT_EQ(f.app.get_settings(), before);
  // Neither building the state nor a refused request writes the file.
  EXPECT_FALSE(std::filesystem::exists(f.app.settings_file_path()));
  // This one fails earlier, in the reader: a payload with just a name lacks mandatory fields and
  // never reaches AppState.
  EXPECT_FALSE(util::read_record_from<UpsertProfilePayload>(util::Json{{"name", "x"}}));
}

TEST(Profiles, SelectAndDelete) {
  Fixture f;
  auto missing = f.app.select_model_profile("ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "算力方案不存在: ghost");

  // Points llm_profile_id at the profile deleted below, so that the deletion can be seen to clear
  // the reference.
  ASSERT_TRUE(f.app.update_settings(*util::read_record_from<state::UpdateSettingsPayload>(
      util::Json{{"llm_profile_id", "prof_deepseek_byok"}})));
  auto sel = f.app.select_model_profile("prof_ollama");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->provider, "ollama");
  EXPECT_EQ(sel->base_url, "http://127.0.0.1:11434/v1");

  ASSERT_TRUE(f.app.delete_model_profile("prof_deepseek_byok"));
  EXPECT_EQ(f.app.get_settings().llm_profile_id, "");
  EXPECT_EQ(f.app.delete_model_profile("prof_deepseek_byok").error(), "算力方案不存在: prof_deepseek_byok");

  // Deleting the active profile keeps its identifier; the legacy fields
  // follow the first profile.
  ASSERT_TRUE(f.app.delete_model_profile("prof_ollama"));
  auto s = f.app.get_settings();
  EXPECT_EQ(s.active_profile_id, "prof_ollama");
  EXPECT_EQ(s.provider, "qwen_dashscope");

  // Deletes from the front until one profile is left, which sets up the refusal of the last
  // deletion.
  while (f.app.get_settings().profiles.size() > 1)
    ASSERT_TRUE(f.app.delete_model_profile(f.app.get_settings().profiles.front().id));
  const auto last = f.app.get_settings().profiles.front().id;
  EXPECT_EQ(f.app.delete_model_profile(last).error(), "至少需要保留 1 个算力方案");
  EXPECT_EQ(f.app.get_settings().profiles.size(), 1u);
}

// The file's `vlm` section mirrors the active profile; deleting that profile
// used to leave its key there.
TEST(Profiles, DeletedActiveProfileLeavesNoKeyInTheSettingsFile) {
  Fixture f;
  // prof_primary is already first in the default list, so this edits it in place. Being first
  // makes it the fallback once the active profile is gone.
  ASSERT_TRUE(f.app.upsert_model_profile(
      upsert({{"id", "prof_primary"}, {"name", "百炼"}, {"base_url", "https://dashscope.example.cn/v1"},
              {"api_key", "sk-first-0001"}, {"activate", false}})));
  ASSERT_TRUE(f.app.upsert_model_profile(
      upsert({{"id", "p_gone"}, {"base_url", "https://api.example.com/v1"}, {"api_key", "sk-deleted-4711"}})));
  const auto file = f.dir / ".deepseek.secret.json";
  // Shows that the key did reach the file; without this the search after the deletion would prove
  // nothing.
  ASSERT_NE(testsupport::read_file(file).find("sk-deleted-4711"), std::string::npos);

  ASSERT_TRUE(f.app.delete_model_profile("p_gone"));
  std::string text = testsupport::read_file(file);
  EXPECT_EQ(text.find("sk-deleted-4711"), std::string::npos) << text;
  auto on_disk = util::Json::parse(text);
  EXPECT_EQ(on_disk["active_profile_id"], "p_gone");
  // The whole object is compared so that no stale field slips through. Both profiles share the
  // helper's model and provider, so the key and the URL are what tell them apart.
  EXPECT_EQ(on_disk["vlm"], (util::Json{{"api_key", "sk-first-0001"},
                                        {"base_url", "https://dashscope.example.cn/v1"},
                                        {"llm_model", ""},
                                        {"model", "qwen-vl"},
                                        {"provider", "vllm"}}));
  // The mirrored profile is the one resolution now answers.
  auto resolved = f.app.resolve_endpoint("byok", "vlm");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->profile_id, "prof_primary");
  EXPECT_EQ(resolved->api_key, on_disk["vlm"]["api_key"]);

  // Deleting that first profile too moves the mirror to the next one.
  ASSERT_TRUE(f.app.delete_model_profile("prof_primary"));
  on_disk = util::Json::parse(testsupport::read_file(file));
  EXPECT_EQ(on_disk["active_profile_id"], "p_gone");
  EXPECT_EQ(on_disk["vlm"]["api_key"], "");
  // Compared with the front of the list and not a literal, so the check doesn't depend on which
  // built-in comes next.
  EXPECT_EQ(on_disk["vlm"]["provider"], f.app.get_settings().profiles.front().provider);
  EXPECT_EQ(testsupport::read_file(file).find("sk-first-0001"), std::string::npos);
}

// A hand-edited file may repeat an identifier; deleting it must not empty the list.
TEST(Profiles, DeleteNeverEmptiesTheList) {
  TempDir dir;
  state::VlmSettings s;
  // Copied out first, because replacing the list destroys the element it came from.
  state::ModelProfile twin = s.profiles[0];
  s.profiles = {twin, twin};
  AppState app(dir.path(), dir / "db", "python3", s);
  // What counts is how many profiles would remain, not how many there are: the list has two
  // entries, but both match the id and none would be left.
  EXPECT_EQ(app.delete_model_profile(twin.id).error(), "至少需要保留 1 个算力方案");
  EXPECT_EQ(app.get_settings().profiles.size(), 2u);
}

TEST(Profiles, BuiltInListFromLegacyFields) {
  auto names = [](const std::vector<state::ModelProfile>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
  };
  // The provider name ends up in the primary entry's title, and its mode and key requirement
  // follow the private host. With this URL prof_lmstudio is left out of the list.
  auto [active, lm] = state::default_profiles_from("custom", "m", "", "http://10.0.0.5:12345/v1", "");
  EXPECT_EQ(active, "prof_primary");
  EXPECT_EQ(names(lm), (std::vector<std::string>{"prof_primary", "prof_dashscope_qwen3vl", "prof_deepseek_byok",
                                                 "prof_ollama", "prof_tessorin_saas"}));
  EXPECT_EQ(lm[0].name, "默认方案（custom）");
  EXPECT_EQ(lm[0].mode, "on_premise");
  EXPECT_FALSE(lm[0].requires_api_key);

  // The provider is matched without regard to case: this spelling still gets the DashScope title.
  auto [a2, saas] = state::default_profiles_from("QWEN_DashScope", "m", "l", "https://api.tessorin.cn/v1/llm", "k");
  EXPECT_EQ(saas[0].name, "阿里云百炼 Qwen3-VL（推荐 BYOK）");
  EXPECT_EQ(saas[0].mode, "byok");  // "saas" is never derived
  EXPECT_EQ(saas.back().id, "prof_tessorin_saas");
}

}  // namespace
