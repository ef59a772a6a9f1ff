// The local MCP HTTP service: the in-app child with the real server, and
// the per-user unit through a recording service control whose
// `enable --now` starts the real server from the unit's own command line.
#include <fstream>

#include "mcp/entries.h"
#include "mcp/in_app_server.h"
#include "mcp/json_config.h"
#include "mcp/locations.h"
#include "mcp/service_unit.h"
#include "mcp/stderr_log.h"
#include "server_fixture.h"
#include "support/fake_http.h"
#include "support/process_probe.h"

namespace {

using namespace mcptest;

// The words of the unit's ExecStart= line as systemd reads them.
std::vector<std::string> exec_words(const std::string& unit) {
  // The newline in front of the key ties the match to the start of a line. The 11 skipped
  // characters are that newline plus the ten of "ExecStart=", so `line` holds what follows the
  // equals sign up to the next newline.
  const auto at = unit.find("\nExecStart=");
  std::string line = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
  std::vector<std::string> words;
  // The loop header has no increment because both paths in the body advance `i`: a blank by one, a
  // quoted word up to just past its closing quote.
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ') { ++i; continue; }
    // Words are expected to start with a quote. A failed EXPECT marks the test as failed but the
    // parsing goes on with the next character.
    EXPECT_EQ(line[i], '"') << line;
    std::string w;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      // A backslash is dropped and the character after it is taken as it is, so \" does not end
      // the word. A doubled %% or $$ gives one sign, while a single one stays: "/50%%/$$HOME" is
      // read as /50%/$HOME.
      if (line[i] == '\\') ++i;
      else if ((line[i] == '%' || line[i] == '$') && i + 1 < line.size() && line[i + 1] == line[i]) ++i;
      w += line[i];
    }
    // Steps over the closing quote, which would otherwise be read as the opening of another word.
    ++i;
    words.push_back(w);
  }
  return words;
}

// Returns the raw text after "key=" up to the end of the line, or an empty string when no line
// starts with the key. Quotes, backslashes and doubled percent signs are not undone here. The
// offset adds 2 for the newline and the equals sign: for WorkingDirectory, 16 letters long, the
// value starts 18 characters after the match.
std::string unit_value(const std::string& unit, const std::string& key) {
  const auto at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 2;
  return unit.substr(start, unit.find('\n', start) - start);
}

// Plays the user manager: runs the unit's command while it is "started".
class UnitRunner {
 public:
  // Empty while nothing runs; start() fills it and stop() empties it.
  std::optional<proc_util::Child> child;
  // Reads the unit from disk on every start, so the server that answers a test was launched from
  // what the service code really wrote. It does not end an earlier child itself; callers that may
  // start twice call stop() first. The ASSERT returns from this function alone, leaving `child`
  // unset.
  void start() {
    const std::string unit = testsupport::read_file(mcp::macos_launch_agent_plist_path());
    auto words = exec_words(unit);
    proc_util::Command cmd = proc_util::python_command(words.at(0));
    for (std::size_t i = 1; i < words.size(); ++i) cmd.arg(words[i]);
    cmd.dir(unit_value(unit, "WorkingDirectory"));
    // With no input or output attached, a server started this way cannot be handed a token on
    // standard input. It has to take the token from the file named by --config-file in the unit.
    cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
    auto c = proc_util::spawn(cmd);
    ASSERT_TRUE(c) << c.error();
    child.emplace(std::move(*c));
  }
  // Does nothing when no child is held, so it can be called before every start and again at the
  // end. Waiting after the kill reaps the process; without it a zombie would remain, and a new
  // server could meet the port while the old one still held it.
  void stop() {
    if (!child) return;
    child->kill();
    (void)child->wait();
    child.reset();
  }
  // Covers tests that leave early through a failed ASSERT, so that no server outlives the runner.
  ~UnitRunner() { stop(); }
};

// Combines the real in-app service with a recorded service control. By default the control starts
// nothing; a test that wants the unit to run sets `on_run`, usually through manage_the_unit().
class ServiceTest : public ServerTest {
 protected:
  // Shared with the service code through set_service_control(). Tests read the commands it was
  // given from `runs`, and turn `manager` off to play a machine without a user manager.
  std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
  UnitRunner unit;
  std::uint16_t port = free_port();

  // The base fixture is set up first. After that the recording control takes the place of the real
  // one, before a test body can reach any service command, and the stored configuration gets this
  // test's port, LAN off and kToken. Later checks compare against these values.
  void SetUp() override {
    ServerTest::SetUp();
    mcp::set_service_control(control);
    // The configuration names a free port, never the shared default.
    ASSERT_TRUE(mcp::save_mcp_http_config(root, {port, false, kToken}));
  }
  // The unit's server is ended before the base fixture is torn down, so it is no longer running
  // when that happens.
  void TearDown() override {
    unit.stop();
    ServerTest::TearDown();
  }
  // The manager starts the unit on enable --now and restart, stops it on
  // stop and disable.
  void manage_the_unit() {
    // The first word of the command decides. The old child is stopped before a start because a
    // second server could not listen on the same port. Other words, such as daemon-reload, are
    // recorded but change no process.
    control->on_run = [this](const std::vector<std::string>& args) {
      if (args[0] == "enable" || args[0] == "restart") {
        unit.stop();
        unit.start();
      } else if (args[0] == "stop" || args[0] == "disable") {
        unit.stop();
      }
    };
  }
  // Gives no value both when the slot is empty and when it holds a record without a child. The
  // slot stays locked until the function returns, so the pid is read from the same record that was
  // checked.
  std::optional<pid_t> in_app_pid() {
    auto slot = app->mcp_http_daemon.lock();
    if (!*slot || !(*slot)->child) return std::nullopt;
    return (*slot)->child->pid();
  }
  // Parses the stored file anew on each call, so a test sees what is on disk and not a copy in
  // memory. The file must be there and valid, since the result is dereferenced without a check.
  mcp::PersistedMcpHttpConfig config() const { return *mcp::parse_mcp_http_config(testsupport::read_file(mcp::mcp_http_config_path(root))); }
  // Port 1 and token "x" differ from the test's own values. When the entry later shows the real
  // port and token, the start must have rewritten it.
  void install_gemini_entry() {
    ASSERT_TRUE(mcp::merge_json_mcp_value(mcp::gemini_mcp_config_path(), mcp::build_gemini_http_mcp_json_obj(1, "x")));
  }
};

// Linux separates the arguments in this file with NUL bytes. Turning them into blanks lets a test
// search for a run of arguments as one text.
std::string cmdline_of(pid_t pid) {
  std::string text = testsupport::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

TEST_F(ServiceTest, InAppChildStartsStopsAndIsReplaced) {
  auto first = mcp::start_mcp_http_server(*app, port, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->port, port);
  EXPECT_EQ(first->token, kToken);
  const pid_t pid1 = in_app_pid().value();
  const std::string cmdline = cmdline_of(pid1);
  // One long needle checks the order of the arguments as well as their presence, and the blanks at
  // both ends keep a longer word from matching. For port 9000 the middle part reads "--port 9000
  // --config-file".
  EXPECT_NE(cmdline.find(" --transport http --host 127.0.0.1 --port " + std::to_string(port) + " --config-file "),
            std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(" --token-stdin --audit-log "), std::string::npos);
  EXPECT_EQ(cmdline.find("--allow-lan"), std::string::npos);
  EXPECT_EQ(cmdline.find(kToken), std::string::npos) << "the token travels on standard input";
  EXPECT_TRUE(control->runs.empty()) << "neither the unit nor the Gemini entry exists";
  EXPECT_EQ(mcp::get_mcp_http_status(*app).running, true);

  // Starting again ends the first child before the second starts.
  auto second = mcp::start_mcp_http_server(*app, port, false);
  ASSERT_TRUE(second) << second.error();
  // The new server can take the same port only once the first has let go of it, so the first
  // process has to be gone by now.
  EXPECT_TRUE(testsupport::wait_until_gone(pid1));
  const pid_t pid2 = in_app_pid().value();
  EXPECT_NE(pid2, pid1);

  const auto stopped = mcp::stop_mcp_http_server(*app);
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(in_app_pid());
  EXPECT_TRUE(testsupport::wait_until_gone(pid2));
  // Stopping ends the process but leaves the stored configuration alone, so the port is still
  // there for the next start.
  EXPECT_EQ(config().port, port);
}

// Covers two failures at different stages: a port refused before anything is saved or started, and
// a server that starts and then exits by itself.
TEST_F(ServiceTest, StartRefusesPrivilegedPortsAndReportsAServerThatExits) {
  const std::string before = testsupport::read_file(mcp::mcp_http_config_path(root));
  // 1023 is the highest privileged port, one below the first that is accepted. The comparison of
  // the file before and after shows that the refusal comes before the configuration is saved.
  auto refused = mcp::start_mcp_http_server(*app, 1023, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "端口请使用 1024–65535 范围内的非特权端口（推荐 8765）");
  EXPECT_EQ(testsupport::read_file(mcp::mcp_http_config_path(root)), before);

  // The port is taken by a listener that is not ours: the server exits 2.
  const proc_util::Fd holder = listen_on(port);
  ASSERT_TRUE(holder);
  auto exited = mcp::start_mcp_http_server(*app, port, false);
  ASSERT_FALSE(exited);
  // Only the start of the message is fixed: the exit code and the server's own error text. What
  // follows the port number is left open.
  EXPECT_TRUE(exited.error().starts_with("MCP HTTP 服务启动后退出 (code=2)：mcp_server: 无法监听 127.0.0.1:" +
                                         std::to_string(port)))
      << exited.error();
  EXPECT_FALSE(in_app_pid());
  // The server that exited must also have been waited for; a child nobody reaps would show up here
  // as a zombie.
  EXPECT_TRUE(testsupport::zombie_children().empty());
}

TEST_F(ServiceTest, StatusNoticesAChildThatDiedAndRotationRefusesTheOldToken) {
  ASSERT_TRUE(mcp::start_mcp_http_server(*app, port, false));
  ::kill(in_app_pid().value(), SIGKILL);
  // A killed server's threads take a moment to end; until then it cannot
  // be reaped and counts as running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool running = true;
  // Each status call looks at the child again, so polling it is what brings the death to light.
  // The loop ends at the first "not running" or after 20 seconds, and in the second case the
  // EXPECT below fails.
  while (running && std::chrono::steady_clock::now() < deadline) {
    running = mcp::get_mcp_http_status(*app).running;
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(running);
  EXPECT_FALSE(in_app_pid()) << "the slot is emptied";

  // Rotation while stopped changes the token only.
  auto rotated = mcp::rotate_mcp_http_token(*app);
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(rotated->running);
  EXPECT_NE(rotated->token, kToken);
  EXPECT_EQ(config().token, rotated->token);
  EXPECT_FALSE(in_app_pid());

  // Rotation while running restarts with the new token.
  ASSERT_TRUE(mcp::start_mcp_http_server(*app, port, false));
  // Read from disk because the rotation above has already replaced kToken; the token that must
  // stop working is the one in use now.
  const std::string old_token = config().token;
  auto again = mcp::rotate_mcp_http_token(*app);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->running);
  EXPECT_TRUE(mcp::probe_local_mcp_http_health(port, again->token));
  // The probe gives false for a refused token and for a dead server alike. The raw request below
  // tells them apart: a 401 proves that the server is up and turns the old token down.
  EXPECT_FALSE(mcp::probe_local_mcp_http_health(port, old_token));
  const std::string ping = rpc(1, "ping").dump();
  EXPECT_EQ(raw_http(port, post_request(port, "/mcp", ping, {"Authorization: Bearer " + old_token})).status, 401);
}

TEST_F(ServiceTest, UnitRunsTheServiceWhenGeminiHoldsTheEntry) {
  install_gemini_entry();
  manage_the_unit();
  auto started = mcp::start_mcp_http_server(*app, port, false);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->running);
  EXPECT_FALSE(in_app_pid()) << "the unit runs it, not the program";
  // The exact order matters. The old unit is stopped first, systemd reads its unit files again on
  // daemon-reload, and only then is the unit enabled and restarted. With manage_the_unit() both
  // "enable" and "restart" replace the child, so the server that answers is the one started last.
  EXPECT_EQ(control->runs, (std::vector<std::vector<std::string>>{
                               {"stop", "com.tessorin.mcp.service"},
                               {"daemon-reload"},
                               {"enable", "--now", "com.tessorin.mcp.service"},
                               {"restart", "com.tessorin.mcp.service"}}));
  const std::string text = testsupport::read_file(mcp::macos_launch_agent_plist_path());
  // The command is compared as systemd would read it, after unquoting. It names the configuration
  // file and has no --token-stdin, unlike the in-app child, because a unit has no parent program
  // to write the token to it.
  EXPECT_EQ(exec_words(text), (std::vector<std::string>{fs::canonical(python()).string(), fs::canonical(root / "core/mcp_server.py").string(),
                                                         "--db", fs::canonical(db).string(), "--transport", "http",
                                                         "--config-file", fs::canonical(root).string() + "/.mcp_http.secret.json",
                                                         "--audit-log",
                                                         fs::canonical(root).string() + "/out/vault/mcp_audit.jsonl"}));
  // The newlines on both sides demand a whole line, so a longer value such as "always-x" would not
  // pass.
  EXPECT_NE(text.find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos);
  // The Gemini entry now names the service's port and token.
  EXPECT_EQ(mcp::read_tessorin_entry(mcp::gemini_mcp_config_path())->at("url"),
            "http://127.0.0.1:" + std::to_string(port) + "/mcp?token=" + kToken);

  // Brought up again while the unit is current and answers: nothing is run.
  control->runs.clear();
  // An unchanged modification time shows that the unit file was not written again, not even with
  // the same text.
  const auto written = fs::last_write_time(mcp::macos_launch_agent_plist_path());
  auto ensured = mcp::ensure_macos_mcp_http_daemon(*app);
  ASSERT_TRUE(ensured);
  EXPECT_TRUE(control->runs.empty());
  EXPECT_EQ(fs::last_write_time(mcp::macos_launch_agent_plist_path()), written);

  // Stop: the unit is stopped, its file stays (back at the next log-in).
  const auto stopped = mcp::stop_mcp_http_server(*app);
  EXPECT_FALSE(stopped.running);
  // Only the last command is checked, as stopping may run others before it.
  EXPECT_EQ(control->runs.back(), (std::vector<std::string>{"stop", "com.tessorin.mcp.service"}));
  EXPECT_TRUE(fs::exists(mcp::macos_launch_agent_plist_path()));

  // Rotation restarts the unit with the new token.
  ASSERT_TRUE(mcp::start_mcp_http_server(*app, port, false));
  auto rotated = mcp::rotate_mcp_http_token(*app);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_TRUE(mcp::probe_local_mcp_http_health(port, rotated->token));
  EXPECT_FALSE(mcp::probe_local_mcp_http_health(port, kToken));
  // The Gemini entry carries the token in its address, so a rotation that left the entry alone
  // would lock that client out.
  EXPECT_NE(mcp::read_tessorin_entry(mcp::gemini_mcp_config_path())->at("url").get<std::string>().find(rotated->token),
            std::string::npos);
}

// Both ways the unit can fail must end with a working in-app server. manage_the_unit() is not
// called, so in the second case the commands are recorded but no server appears, and the service
// code has to give up on the unit.
TEST_F(ServiceTest, UnitFallsBackToTheInAppChild) {
  install_gemini_entry();
  struct Case {
    const char* name;
    bool manager;
  };
  const Case cases[] = {{"no user manager", false}, {"the unit never answers", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::stop_in_app_mcp_http_child(*app);  // a healthy child would be kept
    control->manager = c.manager;
    control->runs.clear();
    auto cfg = mcp::ensure_macos_mcp_http_daemon(*app);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->port, port);
    EXPECT_TRUE(in_app_pid()) << "the program runs the server";
    EXPECT_TRUE(mcp::probe_local_mcp_http_health(port, kToken));
    EXPECT_FALSE(fs::exists(mcp::macos_launch_agent_plist_path())) << "the fallback removes the unit";
    // With a manager, the unit is disabled and then the manager is told to read its files again,
    // the reload coming last, after the file is gone. Without one, the file is still removed but
    // no command may be run.
    if (c.manager) {
      EXPECT_EQ(control->runs.back(), (std::vector<std::string>{"daemon-reload"}));
      EXPECT_NE(std::find(control->runs.begin(), control->runs.end(),
                          std::vector<std::string>{"disable", "--now", "com.tessorin.mcp.service"}),
                control->runs.end());
    } else {
      EXPECT_TRUE(control->runs.empty());
    }
  }
  // The child serving the configuration answers: it is kept, nothing is run.
  const auto pid = in_app_pid();
  control->runs.clear();
  ASSERT_TRUE(mcp::ensure_macos_mcp_http_daemon(*app));
  EXPECT_EQ(in_app_pid(), pid);
  EXPECT_TRUE(control->runs.empty());
}

TEST_F(ServiceTest, TakenPortIsReplacedBeforeTheUnitIsLoaded) {
  install_gemini_entry();
  const proc_util::Fd holder = listen_on(port);
  ASSERT_TRUE(holder);
  // Holds the port that was stored when "enable" ran. It stays empty if the unit was never
  // enabled, which the ASSERT after the call catches.
  std::optional<std::uint16_t> port_at_load;
  // Reading the configuration inside the command fixes the order: the new port must be on disk
  // before the unit is loaded, since the unit's server learns its port from that file. "restart"
  // does nothing here, so the server is started once.
  control->on_run = [&](const std::vector<std::string>& args) {
    if (args[0] == "enable") {
      port_at_load = config().port;
      unit.start();
    }
  };
  auto cfg = mcp::ensure_macos_mcp_http_daemon(*app);
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_TRUE(port_at_load);
  // If no other port could be had, the stored one stays as it was and there is nothing to check.
  // Otherwise the new port lies in 8765 to 8785, both ends included, which makes 21 candidates.
  if (*port_at_load == port) GTEST_SKIP() << "every candidate port is taken on this machine";
  EXPECT_GE(*port_at_load, 8765);
  EXPECT_LE(*port_at_load, 8785);
  EXPECT_EQ(cfg->port, *port_at_load);
  EXPECT_TRUE(mcp::probe_local_mcp_http_health(cfg->port, kToken)) << "the unit's server read the new port";
}

// With false the unit is only stopped and its file stays. With true it is disabled, the file is
// deleted and the manager reloads. The recorded list holds both calls in a row: one command from
// the first, two from the second.
TEST_F(ServiceTest, UnloadDeletesTheUnitOnlyWhenAsked) {
  tmp.write("home/.config/systemd/user/com.tessorin.mcp.service", "[Service]\n");
  mcp::unload_macos_mcp_launch_agent(false);
  EXPECT_TRUE(fs::exists(mcp::macos_launch_agent_plist_path()));
  mcp::unload_macos_mcp_launch_agent(true);
  EXPECT_FALSE(fs::exists(mcp::macos_launch_agent_plist_path()));
  EXPECT_EQ(control->runs, (std::vector<std::vector<std::string>>{{"stop", "com.tessorin.mcp.service"},
                                                                   {"disable", "--now", "com.tessorin.mcp.service"},
                                                                   {"daemon-reload"}}));
  // Deleting the file must not depend on a manager: the file goes although no command can be run.
  control->manager = false;
  control->runs.clear();
  tmp.write("home/.config/systemd/user/com.tessorin.mcp.service", "[Service]\n");
  mcp::unload_macos_mcp_launch_agent(true);
  EXPECT_FALSE(fs::exists(mcp::macos_launch_agent_plist_path()));
  EXPECT_TRUE(control->runs.empty()) << "no manager, no runs";
}

// A probe is healthy only when status and body both agree. The last case pairs a body that would
// pass with status 401, so there the status alone decides.
TEST(McpHealthProbe, NeedsStatus200AndAJsonRpcResult) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool healthy;
  };
  const Case cases[] = {
      {"result", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
      {"error answer", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", false},
      {"no jsonrpc", 200, R"({"result":{}})", false},
      {"refused", 401, R"({"jsonrpc":"2.0","id":1,"result":{}})", false},
  };
  testsupport::FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("POST", "/mcp", c.status, c.body);
    // The blanks around the token are deliberate. The header check below expects "Bearer tok", so
    // the probe has to trim the token before sending it.
    EXPECT_EQ(mcp::probe_local_mcp_http_health(static_cast<std::uint16_t>(server.port()), " tok "), c.healthy);
  }
  const auto requests = server.requests();
  // Stops the test before requests[0] is read from an empty list.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(mcp::probe_local_mcp_http_health(free_port(), "tok")) << "nothing listens";
}

// Cases without a word are texts that must be refused rather than escaped: here a newline and a
// tab. In the others, quotes and backslashes get a backslash, and percent and dollar signs are
// doubled, which exec_words() undoes.
TEST(McpServiceUnit, ValuesAreQuotedForSystemd) {
  struct Case {
    std::string text;
    std::optional<std::string> word;
  };
  const Case cases[] = {
      {"/usr/bin/python3", "\"/usr/bin/python3\""},
      {"/data/my vault/t.db", "\"/data/my vault/t.db\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/50%/$HOME/${X}", "\"/50%%/$$HOME/$${X}\""},
      {"/line\nfeed", std::nullopt},
      {"/tab\there", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::systemd_exec_word(c.text), c.word) << c.text;
  // A path value is written without quotes: the blank stays and only the percent sign is doubled.
  EXPECT_EQ(mcp::systemd_path_value("/data/50% off"), "/data/50%% off");
  // Unquoted values have limits that quoted words do not. systemd drops blanks at the end of a
  // line and takes a final backslash as a continuation onto the next line, so such paths cannot be
  // written faithfully.
  for (const char* bad : {"relative/dir", "/ends/with/blank ", "/ends/with\\", "", "/new\nline"})
    EXPECT_FALSE(mcp::systemd_path_value(bad)) << bad;

  // The first build succeeds with plain values. After that only `db_path` changes, while the
  // arguments still hold the good path, so the refusal must come from checking that field itself.
  const mcp::McpInvocation inv{"/py", {"/r/core/mcp_server.py", "--db", "/r/t.db"}, "/r", "/r/t.db"};
  EXPECT_TRUE(mcp::build_service_unit_text(inv, "/r/c.json", "/r/a.jsonl", "/r/e.log"));
  auto bad_db = inv;
  bad_db.db_path = "/r/\nt.db";
  EXPECT_FALSE(mcp::build_service_unit_text(bad_db, "/r/c.json", "/r/a.jsonl", "/r/e.log"))
      << "a value systemd cannot hold sends the service to the in-app child";
}

TEST_F(ServiceTest, RealControlUsesOnlyAManagerThatSeesOurUnitFolder) {
  struct Case {
    const char* name;
    std::string script;
    bool available;
  };
  const std::string ours = home.string();
  // The scripts print the manager's environment. A manager counts when its configuration folder is
  // the one under this home, either through HOME or through XDG_CONFIG_HOME, which takes
  // precedence over HOME. One that looks elsewhere would not find the unit.
  const Case cases[] = {
      {"manager of this home", "echo HOME=" + ours + "; echo PATH=/usr/bin", true},
      {"manager with this configuration folder", "echo HOME=/elsewhere; echo XDG_CONFIG_HOME=" + ours + "/.config", true},
      {"manager of another home", "echo HOME=/root-of-someone-else", false},
      {"no manager", "echo 'Failed to connect to bus' >&2; exit 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = tmp.write("bin/systemctl", "#!/bin/sh\n[ \"$1\" = --user ] || exit 9\n" + c.script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    auto real = mcp::systemd_service_control(program.string());
    EXPECT_EQ(real->available(), c.available);
  }
  // Here the second argument is tested, because --user comes first. Exit code 0 becomes true and
  // any other code false.
  const fs::path program = tmp.write("bin/systemctl", "#!/bin/sh\n[ \"$2\" = restart ] && exit 0\nexit 1\n");
  auto real = mcp::systemd_service_control(program.string());
  EXPECT_TRUE(real->run({"restart", "x.service"}));
  EXPECT_FALSE(real->run({"stop", "x.service"}));
}

TEST(McpChildStderr, KeepsStartupTextThenLogsUnderOneMebibyte) {
  testsupport::TempDir tmp;
  const fs::path log = tmp / "err.log";
  proc_util::Command cmd("/bin/sh");
  // The shell writes "early", then blocks in `read` until it gets a line on its input. The test
  // thereby decides when the 3,000,000 bytes follow.
  cmd.args = {"-c", "echo early >&2; read x; head -c 3000000 /dev/zero | tr '\\0' x >&2"};
  cmd.in = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  ASSERT_TRUE(child);
  proc_util::Fd in = child->take_stdin();
  mcp::ChildStderr sink(child->take_stderr());
  // Gives the early text time to arrive before a log file is named, so that the part held back
  // until then is tested too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sink.to_log(log);
  proc_util::write_all(in.get(), "go\n");
  in.reset();
  // 3,000,000 bytes do not fit into a pipe, so the shell could not end while its error output
  // stayed open and unread. The reader must go on reading after the log is full.
  ASSERT_TRUE(child->wait());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The end of the child does not mean that the log is complete, so the size is polled for up to
  // 20 seconds.
  while (std::chrono::steady_clock::now() < deadline && fs::file_size(log) < mcp::ChildStderr::kMaxLogBytes)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string text = testsupport::read_file(log);
  EXPECT_TRUE(text.starts_with("early\nxxx"));
  // The limit covers the whole file, including the 6 bytes of "early" and its newline. An exact
  // match shows that the log is filled to the limit and the rest is dropped.
  EXPECT_EQ(text.size(), mcp::ChildStderr::kMaxLogBytes);
  EXPECT_EQ(mode_of(log), 0600u);
}

}  // namespace
