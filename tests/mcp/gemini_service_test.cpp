// The Gemini client through the local service: install brings the service
// up and writes both entries with its port and token, a failed start writes
// nothing, the start-up repair brings the service and the entries back,
// and removal takes the unit away.
#include "mcp/catalogue.h"
#include "mcp/entries.h"
#include "mcp/install.h"
#include "mcp/json_config.h"
#include "mcp/locations.h"
#include "server_fixture.h"
#include "support/headless_driver.h"

namespace {

using namespace mcptest;

class GeminiServiceTest : public ServerTest {
 protected:
  std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
  std::uint16_t port = free_port();

  void SetUp() override {
    ServerTest::SetUp();
    control->manager = false;  // the in-app child: no unit to play
    mcp::set_service_control(control);
    ASSERT_TRUE(mcp::save_mcp_http_config(root, {port, false, kToken}));
  }
  std::string http_url() const {
    auto entry = mcp::read_tessorin_entry(mcp::gemini_mcp_config_path());
    return entry ? entry->value("url", "") : "";
  }
  std::string expected_url(const std::string& token = kToken) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/mcp?token=" + token;
  }
};

TEST_F(GeminiServiceTest, InstallStartsTheServiceAndWritesBothEntries) {
  auto r = mcp::install_mcp_config(*app, "gemini_cli");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "✓ 已成功启动本机常驻只读守护（127.0.0.1:" + std::to_string(port) +
                    "）并连接到 Gemini 桌面版 / Antigravity / Gemini CLI！请完全退出并重开一次 Gemini（⌘Q 后重开）即可直接调阅案件。");
  EXPECT_TRUE(mcp::probe_local_mcp_http_health(port, kToken));
  EXPECT_EQ(http_url(), expected_url());
  EXPECT_TRUE(mcp::is_json_tessorin_installed(mcp::gemini_cli_settings_path()));
  EXPECT_TRUE(mcp::is_gemini_installed(port, kToken));

  // The SDK client reaches the vault by the URL written for Gemini.
  const Json out = sdk_client({{"transport", "http"}, {"url", http_url()}, {"token", kToken},
                               {"calls", Json::array({{{"name", "list_cases"}}})}});
  EXPECT_EQ(out["server"]["name"], "tessorin");

  // Removal: entries gone, the service's unit removed.
  put(".config/systemd/user/com.tessorin.mcp.service", "[Service]\n");
  auto removed = mcp::uninstall_mcp_config(*app, "gemini_cli");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(mcp::is_json_tessorin_installed(mcp::gemini_mcp_config_path()));
  EXPECT_FALSE(exists(".config/systemd/user/com.tessorin.mcp.service"));
}

TEST_F(GeminiServiceTest, FailedStartWritesNoGeminiFile) {
  tmp.write("root/core/mcp_server.py", "import sys\nprint('cannot serve', file=sys.stderr)\nsys.exit(1)\n");
  put(".gemini/settings.json", "{\"theme\": \"dark\"}");
  auto r = mcp::install_mcp_config(*app, "gemini_cli");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP HTTP 服务启动后退出 (code=1)：cannot serve");
  EXPECT_FALSE(exists(".gemini/config/mcp_config.json"));
  EXPECT_EQ(read(".gemini/settings.json"), "{\"theme\": \"dark\"}");
}

TEST_F(GeminiServiceTest, RepairBringsTheServiceAndEntriesBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"the HTTP file holds an old entry",
       [&] {
         put(".gemini/config/mcp_config.json",
             Json{{"mcpServers", {{"tessorin", mcp::build_gemini_http_mcp_json_obj(1, "ts_mcp_old_old_old_old")}}}}.dump());
       }},
      {"only the unit is left", [&] { put(".config/systemd/user/com.tessorin.mcp.service", "[Service]\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::stop_mcp_http_server(*app);
    fs::remove_all(home / ".gemini");
    c.arrange();
    mcp::heal_installed_mcp_configs_on_startup(*app);
    EXPECT_TRUE(mcp::probe_local_mcp_http_health(port, kToken));
    EXPECT_EQ(http_url(), expected_url());
    EXPECT_TRUE(mcp::is_json_tessorin_installed(mcp::gemini_cli_settings_path()));
  }
}

TEST_F(GeminiServiceTest, InstallThroughTheUnitWhenAManagerRuns) {
  control->manager = true;
  std::optional<proc_util::Child> unit;
  control->on_run = [&](const std::vector<std::string>& args) {
    if (args[0] != "enable" && args[0] != "restart") return;
    if (unit) {
      unit->kill();
      (void)unit->wait();
    }
    // The unit's server reads port and token from the configuration file.
    proc_util::Command cmd = proc_util::python_command(python());
    cmd.arg((root / "core/mcp_server.py").string()).arg("--db").arg(db.string()).arg("--transport").arg("http");
    cmd.arg("--config-file").arg(mcp::mcp_http_config_path(root).string());
    cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
    unit.emplace(std::move(*proc_util::spawn(cmd)));
  };
  auto r = mcp::install_mcp_config(*app, "gemini_cli");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(exists(".config/systemd/user/com.tessorin.mcp.service"));
  EXPECT_FALSE(app->mcp_http_daemon.lock()->has_value()) << "the unit serves, not the program";
  EXPECT_EQ(http_url(), expected_url());
  if (unit) {
    unit->kill();
    (void)unit->wait();
  }
}

// Pings every 50 ms for `span`; how many were not answered.
int unanswered_pings(std::uint16_t port, std::chrono::milliseconds span) {
  int missed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto next = start; next < start + span; next += std::chrono::milliseconds(50)) {
    std::this_thread::sleep_until(next);
    if (!mcp::probe_local_mcp_http_health(port, kToken)) ++missed;
  }
  return missed;
}

// With the Gemini client's entry installed, the start-up repair (its install
// of that entry, with no user service manager) stopped and restarted the
// child the user's start had just brought up: pings after "running" were
// refused. Neither the repair nor a later install restarts a healthy child.
TEST_F(GeminiServiceTest, ServiceStartedWithTheGeminiEntryAnswersEveryPingAfterItRuns) {
  tmp.write("root/home/.gemini/config/mcp_config.json",
            Json{{"mcpServers", {{"tessorin", mcp::build_gemini_http_mcp_json_obj(port, kToken)}}}}.dump());
  testsupport::HeadlessSession program(testsupport::headless_command(root));
  const Json started = program.call("start_mcp_http_server", {{"port", port}, {"allowLan", false}});
  ASSERT_EQ(started.value("ok", false), true) << started;
  EXPECT_EQ(started["answer"]["running"], true);
  EXPECT_EQ(unanswered_pings(port, std::chrono::seconds(2)), 0) << "after the start, beside the start-up repair";

  program.send("install_mcp_config", {{"clientId", "gemini_cli"}});
  EXPECT_EQ(unanswered_pings(port, std::chrono::seconds(2)), 0) << "while the entry is installed again";
  EXPECT_EQ(program.answer("install_mcp_config").value("ok", false), true);

  EXPECT_EQ(program.call("stop_mcp_http_server")["answer"]["running"], false);
  EXPECT_EQ(program.finish(), 0) << program.stderr_text;
}

}  // namespace
