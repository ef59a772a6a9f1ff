/*
 * Checks which model endpoint is chosen from a set of profiles for a case's security level and a
 * purpose, vlm or llm, and which refusal text comes back when none may be used. The tests pass
 * settings directly to the resolver, so the profiles need no settings file. The hosted profile is
 * the exception: its address and key come from the saved account state and the gateway environment
 * variable, which logged_in_at sets together before resolving. Results carry the profile, the
 * model and whether routing moved away from the active choice.
 */
#include "auth/account_state.h"
#include "auth/auth_fixture.h"
#include "state/endpoint.h"
#include "state/profiles.h"

namespace {

using authtest::AuthTest;
using authtest::ScopedEnv;
using state::ModelProfile;
using state::VlmSettings;

ModelProfile profile(std::string id, std::string name, std::string mode, std::string base, std::string key,
                     std::string vlm, std::string llm, bool requires_key) {
  ModelProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.mode = std::move(mode);
  // The provider follows from the mode, so a local profile is marked ollama whatever its port:
  // kNoKey on 8080 gets the same provider as kOllama on 11434.
  p.provider = p.mode == "local" ? "ollama" : "openai_compatible";
  p.base_url = std::move(base);
  p.api_key = std::move(key);
  p.vlm_model = std::move(vlm);
  p.llm_model = std::move(llm);
  p.requires_api_key = requires_key;
  return p;
}

const ModelProfile kDeepSeek = profile("prof_ds", "DeepSeek", "byok", "https://api.deepseek.com", "sk-ds",
                                       "deepseek-vl", "deepseek-chat", true);
// The empty last model means that no separate text model is set.
const ModelProfile kOpenAi = profile("prof_oa", "Abroad", "byok", "https://api.openai.com/v1", "sk-oa", "gpt-4o", "", true);
// The key is a single space while a key is required, so this profile must count as having none
// even though the string is not empty.
const ModelProfile kNoKey = profile("prof_nokey", "Keyless", "local", "http://127.0.0.1:8080/v1", " ", "m", "", true);
const ModelProfile kOllama = profile("prof_ollama", "Ollama", "local", "http://127.0.0.1:11434/v1", "", "qwen2.5vl:7b", "",
                                     false);
const ModelProfile kLan = profile("prof_lan", "Firm LAN", "on_premise", "http://10.0.0.8:8000/v1", "", "lan-vl", "lan-llm",
                                  false);
// The model name is a blank, which must be treated like a missing name.
const ModelProfile kNoModel = profile("prof_empty", "Empty", "byok", "https://api.deepseek.com", "k", " ", "", true);

class EndpointTest : public AuthTest {
 protected:
  // A logged-in account whose hosted gateway is `gateway` (no detection, no renewal).
  void logged_in_at(const std::string& gateway) {
    // A second call in the same test replaces the value: emplace destroys the held ScopedEnv
    // before it builds the next one.
    env_.emplace("TS_API_BASE_URL", gateway);
    auth::PersistedAuthState s;
    s.access_token = "hosted-token";
    s.refresh_token = "r";
    // The token is recorded for the same gateway that the variable names, so the two agree when
    // the session is looked up.
    s.token_gateway = gateway;
    save(s);
  }
  static VlmSettings settings(std::vector<ModelProfile> profiles, std::string active) {
    VlmSettings s;
    s.profiles = std::move(profiles);
    s.active_profile_id = std::move(active);
    return s;
  }
  // Stays empty until a test needs a gateway, and lives as long as the fixture so the variable
  // holds through the whole test body.
  std::optional<ScopedEnv> env_;
};

// One row of the table below. want_model_or_error is read in two ways: as the full refusal text
// when want_profile is empty, otherwise as the expected model name.
struct Case {
  const char* name;
  VlmSettings settings;
  const char* level;
  const char* purpose;
  std::string want_profile;  // empty: a refusal
  std::string want_model_or_error;
  bool want_auto = false;
};

TEST_F(EndpointTest, ChoiceByRoutingLevelAndLock) {
  logged_in_at("https://api.tessorin.cn");
  ModelProfile hosted = state::builtin_hosted_profile();
  // In split mode the two purposes part: llm goes to prof_lan while vlm stays with the active
  // prof_ds. Neither counts as automatic routing.
  VlmSettings split = settings({kDeepSeek, kOllama, kLan}, "prof_ds");
  split.compute_routing_mode = "split";
  split.llm_profile_id = "prof_lan";
  // kOllama would be admitted at local_only and even stands first, so the refusal shows that
  // nothing is substituted while routing is off.
  VlmSettings manual_routing = settings({kOllama, kDeepSeek}, "prof_ds");
  manual_routing.auto_route_by_security = false;
  // An admissible local profile is listed here too, yet the lock refuses instead of switching to
  // it.
  VlmSettings locked_abroad = settings({kOpenAi, kOllama}, "prof_oa");
  locked_abroad.cn_compliance_lock = true;
  VlmSettings locked_cn = settings({kDeepSeek}, "prof_ds");
  locked_cn.cn_compliance_lock = true;

  std::vector<Case> cases = {
      {"unknown active id takes the first", settings({kDeepSeek, kOllama}, "nope"), "byok", "vlm", "prof_ds", "deepseek-vl"},
      {"llm model of the profile", settings({kDeepSeek}, "prof_ds"), "saas", "llm", "prof_ds", "deepseek-chat"},
      {"split llm", split, "byok", "llm", "prof_lan", "lan-llm"},
      {"split vlm uses active", split, "byok", "vlm", "prof_ds", "deepseek-vl"},
      {"local_only routes to ollama", settings({kDeepSeek, kOllama}, "prof_ds"), "local_only", "vlm", "prof_ollama",
       "qwen2.5vl:7b", true},
      {"llm falls back to vlm model", settings({kDeepSeek, kOllama}, "prof_ds"), "local_only", "llm", "prof_ollama",
       "qwen2.5vl:7b", true},
      {"on_premise prefers its mode", settings({kDeepSeek, kOllama, kLan}, "prof_ds"), "on_premise", "vlm", "prof_lan",
       "lan-vl", true},
      {"on_premise takes loopback without lan", settings({kDeepSeek, kOllama}, "prof_ds"), "on_premise", "vlm",
       "prof_ollama", "qwen2.5vl:7b", true},
      {"keyless candidate skipped", settings({kDeepSeek, kNoKey, kOllama}, "prof_ds"), "local_only", "vlm", "prof_ollama",
       "qwen2.5vl:7b", true},
      {"routing off refuses", manual_routing, "local_only", "vlm", "",
       "当前案件保密级别为「LOCAL_ONLY」，禁止连接当前激活方案「DeepSeek」（https://api.deepseek.com）。请手动切换为本地/内网算力方案，或开启「按案件保密级别自动路由」。"},
      {"no admitted candidate", settings({kDeepSeek, kOpenAi}, "prof_ds"), "local_only", "vlm", "",
       "当前案件保密级别为「LOCAL_ONLY」，禁止连接公网端点「DeepSeek」；且未找到可用的本地/内网算力方案。请在「设置 → 算力配置」添加本机 Ollama / LM Studio 或律所内网端点。"},
      {"empty level refuses all", settings({kDeepSeek, kOllama}, "prof_ds"), "", "vlm", "",
       "当前案件保密级别为「」，禁止连接公网端点「DeepSeek」；且未找到可用的本地/内网算力方案。请在「设置 → 算力配置」添加本机 Ollama / LM Studio 或律所内网端点。"},
      {"empty list", settings({}, ""), "saas", "vlm", "", "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案"},
      {"no model", settings({kNoModel}, "prof_empty"), "byok", "vlm", "", "算力方案「Empty」尚未填写模型名称。"},
      {"missing key", settings({kNoKey}, "prof_nokey"), "local_only", "vlm", "",
       "算力方案「Keyless」尚未填写 API Key，请先在「设置 → 算力配置」补充 Key 或切换为免 Key 本地模型。"},
      {"lock blocks abroad", locked_abroad, "byok", "vlm", "",
       "已开启「中国境内数据合规锁」，已拦截可能出境的模型端点「Abroad」（https://api.openai.com/v1）。请切换为国内厂商（如 DeepSeek、阿里云百炼、硅基流动）、杭州境内节点或本机/局域网离线模型。"},
      {"lock admits mainland vendor", locked_cn, "byok", "vlm", "prof_ds", "deepseek-vl"},
      {"saas level routes to hosted", settings({kDeepSeek, hosted}, "prof_ds"), "saas", "vlm", "prof_tessorin_saas",
       "tessorin-vl", true},
  };
  // Rows are independent: each brings its own settings, and the account set up above is shared and
  // not changed between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = state::resolve_endpoint_from(c.settings, c.level, c.purpose);
    if (c.want_profile.empty()) {
      // If an endpoint is returned where a refusal was due, the profile id printed here tells
      // which one slipped through.
      ASSERT_FALSE(r.has_value()) << r->profile_id;
      EXPECT_EQ(r.error(), c.want_model_or_error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->profile_id, c.want_profile);
    EXPECT_EQ(r->model, c.want_model_or_error);
    EXPECT_EQ(r->auto_routed, c.want_auto);
  }
}

TEST_F(EndpointTest, HostedProfileUsesTheAccountGatewayAndToken) {
  logged_in_at(global.url());
  VlmSettings s = settings({state::builtin_hosted_profile(), kDeepSeek}, "prof_tessorin_saas");
  auto r = state::resolve_endpoint_from(s, "byok", "llm");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The address is the account's gateway plus /v1/llm, and the key is the saved access token.
  // Neither is taken from the stored profile.
  EXPECT_EQ(r->base_url, global.url() + "/v1/llm");
  EXPECT_EQ(r->api_key, "hosted-token");
  EXPECT_EQ(r->model, "tessorin-chat");
  EXPECT_FALSE(r->auto_routed);
  EXPECT_EQ(r->to_json().back(), false);  // auto_routed, the last field
}

TEST_F(EndpointTest, HostedWithoutSessionAnswersTheAccountMessage) {
  // Only the gateway is set and no account state is saved, so the profile is found but there is no
  // token for it.
  env_.emplace("TS_API_BASE_URL", global.url());
  VlmSettings s = settings({state::builtin_hosted_profile()}, "prof_tessorin_saas");
  auto r = state::resolve_endpoint_from(s, "saas", "vlm");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("左下角账号图标"), std::string::npos) << r.error();
}

TEST_F(EndpointTest, LockJudgesTheHostedGatewayReallyUsed) {
  logged_in_at("https://api.tessorin.com");  // the global gateway, abroad
  VlmSettings s = settings({state::builtin_hosted_profile()}, "prof_tessorin_saas");
  // The saas level alone would admit the hosted profile, so the refusal expected below comes from
  // the lock.
  s.cn_compliance_lock = true;
  auto r = state::resolve_endpoint_from(s, "saas", "vlm");
  ASSERT_FALSE(r.has_value());
  // The message quotes the address that would be called, with /v1/llm already appended, not the
  // one kept in the profile.
  EXPECT_EQ(r.error(),
            "已开启「中国境内数据合规锁」，已拦截境外托管网关（https://api.tessorin.com/v1/llm）。请前往左下角「账号与点数中心 → "
            "高级」确认杭州境内节点可用，或改用国内直连 BYOK / 本机离线模型。");
}

// A hosted profile whose stored address looks local must not let case data
// of a local-only case reach the public gateway the account really uses.
TEST_F(EndpointTest, SecurityLevelJudgesTheHostedGatewayNotTheStoredAddress) {
  ModelProfile disguised = state::builtin_hosted_profile();
  // Judged by this loopback address the profile would pass local_only. The public gateway set on
  // the next line is what has to count, which leaves kOllama as the admitted choice.
  disguised.base_url = "http://127.0.0.1:9/v1/llm";
  logged_in_at("https://api.tessorin.cn");
  VlmSettings s = settings({disguised, kOllama}, disguised.id);
  auto r = state::resolve_endpoint_from(s, "local_only", "vlm");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->profile_id, "prof_ollama");
  EXPECT_TRUE(r->auto_routed);

  // A gateway that really is on this machine is admitted.
  logged_in_at(global.url());
  // The settings are the same as before and only the gateway has changed, now to a server on
  // loopback. The result flips to the hosted profile, and its base_url shows that the stored port
  // 9 address is not used.
  r = state::resolve_endpoint_from(s, "local_only", "vlm");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->profile_id, disguised.id);
  EXPECT_EQ(r->base_url, global.url() + "/v1/llm");
}

}  // namespace
