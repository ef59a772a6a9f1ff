/*
 * Runs one headless session of the real program against a fake gateway that also plays the model
 * server, then checks the answers and the account file left on disk. The calls form a sequence:
 * the code verification opens the session that the account sync renews, and the logout ends it.
 * Replies and environment are set up before the program starts, and answers are looked up by
 * command name afterwards.
 */
#include <sys/stat.h>

#include "support/fake_http.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::ScopedEnv;
using util::Json;

// The default is an empty object rather than null, so commands without arguments still carry an
// args object.
Json call(const std::string& cmd, Json args = Json::object()) { return {{"cmd", cmd}, {"args", args}}; }

// The access token is the part that varies: acc-1 comes from the login and acc-2 from the sync,
// and the shared prefix lets one search find either.
std::string session(const std::string& access) {
  return Json{{"ok", true}, {"session", {{"access_token", access}, {"refresh_token", "ref"}}}}.dump();
}

TEST(AccountAndModelCommands, ThroughTheDispatcher) {
  testsupport::TempDir root;
  // The program runs with the temporary directory as its root, so the probe script and the modules
  // copied with it must be there under the same relative paths.
  for (const char* dir : {"core/models", "core/basics"}) std::filesystem::create_directories(root / dir);
  for (const char* name : {"model_probe.py", "models/__init__.py", "models/model_probe.py", "basics/__init__.py",
                           "basics/secret_mask.py", "basics/ignorable_chars.py"})
    std::filesystem::copy_file(testsupport::source_dir() / "core" / name, root / "core" / name);
  FakeHttpServer service;
  // Must be in place before the program is started. The status answer below confirms that the
  // gateway was taken from the environment.
  ScopedEnv gateway("TS_API_BASE_URL", service.url());
  service.reply("POST", "/v1/auth/send-otp", 200, R"({"ok":true,"message":"验证码已发送"})");
  service.reply("POST", "/v1/auth/verify-otp", 200, session("acc-1"));
  service.reply("POST", "/v1/account/sync", 200, session("acc-2"));
  service.reply("GET", "/v1/models", 200, R"({"data":[{"id":"m"}]})");
  service.reply("POST", "/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"pong"}}]})");

  auto run = testsupport::run_headless(root.path(), {
      call("get_auth_status"),
      call("auth_set_api_base_url", {{"url", "ftp://gw"}}),
      call("auth_set_api_base_url"),
      call("auth_send_otp", {{"email", "a@b.c"}, {"apiBaseUrl", nullptr}}),
      call("auth_verify_otp", {{"email", "a@b.c"}, {"token", "123456"}}),
      call("auth_sync_account"),
      call("test_model_profile", {{"req", {{"base_url", service.url() + "/v1"}}}}),
      call("test_model_profile", {{"req", {{"base_url", service.url() + "/v1"}, {"vlm_model", "m"}, {"test_vision", false}}}}),
      call("discover_local_models", {{"customBaseUrl", service.url() + "/v1"}}),
      call("reveal_in_finder", {{"path", (root / "nothing-here").string()}}),
      call("auth_logout"),
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  auto status = run.answers("get_auth_status").at(0);
  EXPECT_EQ(status["answer"]["logged_in"], false);
  EXPECT_EQ(status["answer"]["platform"], "linux");
  EXPECT_EQ(status["answer"]["gateway_region_label"], "环境变量指定网关");

  auto set = run.answers("auth_set_api_base_url");
  EXPECT_EQ(set.at(0)["answer"], "网关地址必须以 https:// 或 http:// 开头，或传入 auto 恢复智能按 IP 分配");
  EXPECT_FALSE(set.at(1)["ok"]);  // missing url: the dispatcher's argument error

  EXPECT_EQ(run.answers("auth_send_otp").at(0)["answer"]["message"], "验证码已发送");
  EXPECT_EQ(run.answers("auth_verify_otp").at(0)["answer"]["logged_in"], true);
  EXPECT_EQ(run.answers("auth_sync_account").at(0)["answer"]["logged_in"], true);
  auto account = root / "home/.tessorin/account.secret.json";
  // Searching for the prefix covers both tokens, so neither the login's nor the sync's may survive
  // the logout.
  EXPECT_EQ(testsupport::read_file(account).find("acc-"), std::string::npos) << "logged out at the end";
  struct stat st{};
  ASSERT_EQ(::stat(account.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others. The file itself is still there after the logout.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto tests = run.answers("test_model_profile");
  EXPECT_FALSE(tests.at(0)["ok"]);  // vlm_model is required
  // Stops here if the answer is an error text, which could not be indexed by key below.
  ASSERT_TRUE(tests.at(1)["answer"].is_object()) << tests.at(1);
  EXPECT_EQ(tests.at(1)["answer"]["ok"], true) << tests.at(1);
  // Braces around a single string build the array ["m"], not the string itself.
  EXPECT_EQ(run.answers("discover_local_models").at(0)["answer"]["models"], Json{"m"});
  EXPECT_EQ(run.answers("reveal_in_finder").at(0)["answer"], "文件不存在: " + (root / "nothing-here").string());
  EXPECT_EQ(run.answers("auth_logout").at(0)["answer"]["logged_in"], false);
}

}  // namespace
