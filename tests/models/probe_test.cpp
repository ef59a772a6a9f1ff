/*
 * Exercises the model probe end to end: the C++ side starts the real Python script, which queries
 * fake model servers on loopback. The fixture puts a recording wrapper in place of the
 * interpreter, so tests can compare three views of one run: the answer, the requests the server
 * received, and the arguments and environment of the process. Much of this concerns keys: which
 * one is sent, to which origin, and that it does not show up in the process record. The last test
 * replaces the script to cover runs that fail.
 */
#include <sys/stat.h>

#include "auth/auth_fixture.h"
#include "sidecar/model_probe.h"
#include "state/profiles.h"
#include "support/scripted_engine.h"

namespace {

using authtest::AuthTest;
using authtest::FakeHttpServer;
using authtest::FakeRequest;
using authtest::FakeResponse;
using authtest::ScopedEnv;
using authtest::TempDir;

// An OpenAI-compatible model server on loopback under `prefix`.
void serve_openai(FakeHttpServer& server, const std::string& prefix) {
  server.reply("GET", prefix + "/models", 200, R"({"object":"list","data":[{"id":"vl-model"},{"id":"text-model"}]})");
  server.route("POST", prefix + "/chat/completions", [](const FakeRequest& req) {
    auto body = util::Json::parse(req.body);
    // The model name missing triggers a failing chat while the model list still succeeds.
    if (body["model"] == "missing") return FakeResponse(404, R"({"error":{"message":"model not found"}})");
    return FakeResponse(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"pong"}}]})");
  });
}

class ProbeTest : public AuthTest {
 protected:
  // Must be declared before record, which is built from it.
  TempDir root;
  std::filesystem::path record = root / "argv.txt";
  std::unique_ptr<state::AppState> app;
  FakeHttpServer model_server;

  void SetUp() override {
    AuthTest::SetUp();
    for (const char* dir : {"core/models", "core/basics"}) std::filesystem::create_directories(root / dir);
    for (const char* name : {"model_probe.py", "models/__init__.py", "models/model_probe.py", "basics/__init__.py",
                             "basics/secret_mask.py", "basics/ignorable_chars.py"})
      std::filesystem::copy_file(testsupport::source_dir() / "core" / name, root / "core" / name);
    // The interpreter records its arguments and environment, then runs python3.
    auto python = root.write("bin/python-recording",
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\nenv >> '" +
                                 record.string() + "'\nexec " + testsupport::ScriptedEngine::python() + " \"$@\"\n");
    // The wrapper has to be executable. Each run first overwrites the record with its arguments
    // and then appends the environment, so the file describes the latest run only, and it does not
    // exist until a probe has run.
    std::filesystem::permissions(python, std::filesystem::perms::owner_all);
    state::VlmSettings s;
    state::ModelProfile local;
    local.id = "prof_local";
    local.name = "Local";
    local.mode = "local";
    local.base_url = model_server.url() + "/v1";
    local.api_key = "sk-stored-local";
    local.vlm_model = "vl-model";
    // Copied from local, so it differs just in id, origin and key. A key sent to the wrong place
    // can then be told apart by its text.
    state::ModelProfile abroad = local;
    abroad.id = "prof_abroad";
    abroad.base_url = "https://api.example.net/v1";
    abroad.api_key = "sk-stored-abroad";
    s.profiles = {local, abroad, state::builtin_hosted_profile()};
    s.active_profile_id = "prof_local";
    app = std::make_unique<state::AppState>(root.path(), root / "out/vault/tessorin.db", python, s);
    serve_openai(model_server, "/v1");
  }

  // Returns the header of the first matching request. The marker for no request differs from the
  // empty string, so a test that expects no key cannot pass merely because the server was never
  // called.
  std::string bearer_seen(const std::string& path) const {
    for (const auto& r : model_server.requests())
      if (r.path == path) return r.header("Authorization");
    return "<no request>";
  }

  sidecar::TestProfileRequest request(std::optional<std::string> key, std::optional<std::string> profile = {}) {
    sidecar::TestProfileRequest r;
    r.profile_id = profile;
    // The trailing slash is deliberate: the request must still arrive at /v1/models, without a
    // doubled slash.
    r.base_url = model_server.url() + "/v1/";
    r.api_key = key;
    r.vlm_model = "vl-model";
    return r;
  }
};

TEST_F(ProbeTest, TestsAnOpenAiCompatibleEndpoint) {
  // The typed key has spaces around it and must reach the server trimmed. It also wins over the
  // key stored for prof_local.
  auto r = sidecar::test_model_profile(*app, request(" sk-typed ", "prof_local"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["models"], (util::Json{"vl-model", "text-model"}));
  std::vector<std::string> names;
  for (const auto& c : (*r)["checks"]) names.push_back(c["name"]);
  // test_vision absent counts as true; no separate text model given.
  EXPECT_EQ(names, (std::vector<std::string>{"list_models", "chat", "vision"}));
  EXPECT_EQ(bearer_seen("/v1/models"), "Bearer sk-typed");
  bool saw_image = false;
  // All requests are searched because the image travels in just one of them, the vision check.
  for (const auto& req : model_server.requests())
    saw_image = saw_image || req.body.find("data:image/png;base64,") != std::string::npos;
  EXPECT_TRUE(saw_image);
  // The key went over standard input only.
  std::string recorded = testsupport::read_file(record);
  EXPECT_NE(recorded.find("model_probe.py"), std::string::npos);
  EXPECT_EQ(recorded.find("sk-typed"), std::string::npos);
  // The answer must not echo the key either.
  EXPECT_EQ(r->dump().find("sk-typed"), std::string::npos);
}

TEST_F(ProbeTest, FailingModelIsReportedInsideTheAnswer) {
  auto req = request("k");
  req.vlm_model = "missing";
  // With vision off two checks remain, list_models and chat. The first passes and the second gets
  // the 404.
  req.test_vision = false;
  auto r = sidecar::test_model_profile(*app, req);
  // A model that fails is still a completed probe, so the call succeeds and the failure is told by
  // ok and message.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["checks"].size(), 2u);
  EXPECT_EQ((*r)["message"], "chat failed: HTTP 404: model not found");
}

TEST_F(ProbeTest, StoredKeyGoesOnlyToItsOwnOrigin) {
  // The first two rows reuse the stored key, because a masked or blank entry does not count as
  // typed. In the others there is no stored key for this origin, and the request goes out without
  // a header.
  struct Case {
    std::optional<std::string> typed;
    std::optional<std::string> profile;
    std::string want_header;
  } cases[] = {
      {"sk-st••••al", "prof_local", "Bearer sk-stored-local"},  // the masked form shown by the front end
      {"  ", "prof_local", "Bearer sk-stored-local"},
      {std::nullopt, "prof_abroad", ""},  // stored for another host: not sent here
      {std::nullopt, "prof_unknown", ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.value_or("-"));
    // Needed because bearer_seen takes the first match: without it a later row would read the
    // header of an earlier one.
    model_server.clear_requests();
    auto r = sidecar::test_model_profile(*app, request(c.typed, c.profile));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(bearer_seen("/v1/models"), c.want_header);
    // The record includes the environment, so this covers a stored key passed either way.
    EXPECT_EQ(testsupport::read_file(record).find("sk-stored"), std::string::npos);
  }
  // Scheme case and path do not matter for the origin: HTTP without /v1 matches the stored http
  // address. The https variant has the same host and port but is another origin, so the key is
  // withheld.
  EXPECT_EQ(sidecar::stored_key_for_origin(*app, "prof_local", "HTTP://127.0.0.1:" + std::to_string(model_server.port())),
            "sk-stored-local");
  EXPECT_EQ(sidecar::stored_key_for_origin(*app, "prof_local", "https://127.0.0.1:" + std::to_string(model_server.port())),
            "");
}

TEST_F(ProbeTest, HostedEndpointIsTestedWithTheAccountSession) {
  ScopedEnv gateway("TS_API_BASE_URL", model_server.url());
  // Adds the routes under the hosted prefix to the server that already answers under /v1.
  serve_openai(model_server, "/v1/llm");
  auto req = request("sk-typed", "prof_other");
  // Neither this host nor the typed key is used: the probe goes to the account's gateway with the
  // account's token. The trailing space must not keep the address from being recognised.
  req.base_url = "https://anything.example/v1/llm ";
  auto r = sidecar::test_model_profile(*app, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("左下角账号图标"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(record)) << "no probe runs without a session";

  auth::PersistedAuthState s;
  s.access_token = "hosted-token";
  s.token_gateway = model_server.url();
  save(s);
  // The same request again, so the saved session is the only difference from the refusal above.
  r = sidecar::test_model_profile(*app, req);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["base_url"], model_server.url() + "/v1/llm");
  EXPECT_EQ(bearer_seen("/v1/llm/models"), "Bearer hosted-token");
}

TEST_F(ProbeTest, DiscoversModelsOfACustomServer) {
  // This server has just the tags route, so it is identified by that listing. The base_url
  // reported for it is its root with /v1 added.
  FakeHttpServer ollama;
  ollama.reply("GET", "/api/tags", 200, R"({"models":[{"name":"qwen2.5vl:7b"},{"name":"gemma4:e2b"}]})");
  auto r = sidecar::discover_local_models(*app, ollama.url(), std::string("prof_local"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["models"], (util::Json{"qwen2.5vl:7b", "gemma4:e2b"}));
  EXPECT_EQ((*r)["servers"][0]["kind"], "ollama");
  EXPECT_EQ((*r)["servers"][0]["base_url"], ollama.url() + "/v1");
  for (const auto& req : ollama.requests()) EXPECT_EQ(req.header("Authorization"), "") << "another origin";

  // No tags route exists here, so the server is found through /v1/models and reported as openai.
  // It is also prof_local's own origin, so the stored key goes along.
  r = sidecar::discover_local_models(*app, model_server.url() + "/v1", std::string("prof_local"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["servers"][0]["kind"], "openai");
  EXPECT_EQ(bearer_seen("/v1/models"), "Bearer sk-stored-local");
}

TEST_F(ProbeTest, RunnerFailures) {
  auto script = root / "core" / "model_probe.py";
  // want is the start of the expected error, and an empty want means the run must succeed. In the
  // second row the text on standard error is trimmed before it is quoted, so '  boom' becomes
  // boom.
  struct Case {
    const char* script;  // nullptr: no script at all
    std::string want;
  } cases[] = {
      {nullptr, "未找到模型探测脚本: " + script.string()},
      {"import sys\nsys.stderr.write('  boom\\n')\nsys.exit(3)\n", "模型探测失败: boom"},
      {"pass\n", "解析模型探测结果失败: "},
      {"print('{\"ok\": false}')\nraise SystemExit(1)\n", ""},  // output of a failed run still counts
  };
  for (const auto& c : cases) {
    // Removing a file that is already gone is no error, so each row starts without a script,
    // whatever the one before it left.
    std::filesystem::remove(script);
    if (c.script) root.write("core/model_probe.py", c.script);
    auto r = sidecar::run_model_probe(*app, util::Json{{"action", "test"}});
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, (util::Json{{"ok", false}}));
    } else {
      ASSERT_FALSE(r.has_value());
      // Compared by prefix, since a parse error continues with details that the table leaves open.
      EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
    }
  }
  root.write("core/model_probe.py", "pass\n");
  auto r = sidecar::run_model_probe(*app, util::Json::object());
  ASSERT_FALSE(r.has_value());
  // The script printed nothing, so the parentheses that close the message are empty.
  EXPECT_TRUE(r.error().ends_with(" ()")) << r.error();
}

}  // namespace
