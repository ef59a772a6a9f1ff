// The service commands and the per-case switches through the dispatcher.
#include "cases/cases_fixture.h"
#include "server_fixture.h"

namespace {

using namespace mcptest;

// Commands are called by name with JSON arguments through one dispatcher, and their effect is read
// back from the answer or the database row. The fixture installs a service control that reports no
// manager, so a start runs the server as a child held by the application state. That child has to
// be let go before the base fixture tears down.
class McpCommandsTest : public ServerTest {
 protected:
  std::unique_ptr<casetest::Commands> commands;
  void SetUp() override {
    ServerTest::SetUp();
    commands = std::make_unique<casetest::Commands>(root, db, python());
    auto control = std::make_shared<RecordingControl>();
    control->manager = false;
    mcp::set_service_control(control);
  }
  void TearDown() override {
    // A set-up that failed early leaves no dispatcher, hence the test for null.
    if (commands) commands->app().mcp_http_daemon.lock()->reset();
    ServerTest::TearDown();
  }
  // Opens a connection of its own, so it sees what a command has committed. A missing value reads
  // as <null>, which keeps it apart from empty text.
  std::string text(const std::string& sql) const {
    auto c = db::open_conn(db);
    return c->query_value<std::string>(sql).value().value_or("<null>");
  }
};

TEST_F(McpCommandsTest, SwitchesWriteTheCaseRow) {
  // A date far in the past serves as a mark: any write of the row replaces it, so no clock has to
  // be compared.
  exec("UPDATE cases SET updated_at = '2000-01-01'");
  // The second round switches on what is already on, and it must still succeed and touch the row.
  // The mark is set again after each round, also for the check on the other rows below.
  for (int i = 0; i < 2; ++i) {
    auto r = commands->call("toggle_case_mcp", {{"caseId", "c_closed"}, {"enabled", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, true);
    EXPECT_NE(text("SELECT updated_at FROM cases WHERE id = 'c_closed'"), "2000-01-01");
    exec("UPDATE cases SET updated_at = '2000-01-01'");
  }
  EXPECT_EQ(*commands->call("toggle_case_mcp_redact", {{"caseId", "c_open"}, {"enabled", true}}), true);
  // In SQL || joins text, so "11" means that both columns hold 1.
  EXPECT_EQ(text("SELECT mcp_enabled || mcp_redact FROM cases WHERE id = 'c_open'"), "11");
  EXPECT_EQ(text("SELECT updated_at FROM cases WHERE id = 'c_local'"), "2000-01-01") << "other rows untouched";

  for (const char* cmd : {"toggle_case_mcp", "toggle_case_mcp_redact"}) {
    SCOPED_TRACE(cmd);
    auto unknown = commands->call(cmd, {{"caseId", "nope"}, {"enabled", true}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "案件不存在: nope");
    EXPECT_FALSE(commands->call(cmd, {{"caseId", "c_open"}, {"enabled", 1}})) << "a number is no boolean";
    EXPECT_FALSE(commands->call(cmd, {{"enabled", true}}));
  }
}

TEST_F(McpCommandsTest, RedactionSwitchAssuresAnOlderVaultFirst) {
  const fs::path old_db = tmp / "old/tessorin.db";
  {
    auto c = db::open_conn(old_db);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(testsupport::read_file(root / "core/schema.sql")));
    // Without the column the vault has the older form, and an UPDATE of mcp_redact would fail
    // unless the command adds the column first.
    ASSERT_TRUE(c->exec("ALTER TABLE cases DROP COLUMN mcp_redact; INSERT INTO cases (id, name) VALUES ('c1', 'x');"));
  }
  casetest::Commands old(root, old_db, python());
  auto r = old.call("toggle_case_mcp_redact", {{"caseId", "c1"}, {"enabled", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
}

TEST_F(McpCommandsTest, ServiceCommandsAnswerTheStatusRecord) {
  const std::uint16_t port = free_port();
  // The port does not fit into 16 bits, the switch is text, and the port is missing: each is
  // refused before the good start below.
  for (const Json& bad : {Json{{"port", 70000}, {"allowLan", false}}, Json{{"port", port}, {"allowLan", "no"}},
                          Json{{"allowLan", false}}}) {
    auto refused = commands->call("start_mcp_http_server", bad);
    EXPECT_FALSE(refused) << bad;
  }
  auto started = commands->call("start_mcp_http_server", {{"port", port}, {"allowLan", false}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["port"], port);
  EXPECT_EQ((*started)["local_url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ((*started)["recent_logs"][0]["method"], "ping") << "the start-up probe is audited";

  auto status = commands->call("get_mcp_http_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
  auto rotated = commands->call("rotate_mcp_http_token");
  ASSERT_TRUE(rotated) << rotated.error();
  // The status was taken before the rotation, so its token is the old one.
  EXPECT_NE((*rotated)["token"], (*status)["token"]);
  auto stopped = commands->call("stop_mcp_http_server");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["running"], false);
  // Stopping keeps the rotated token, so clients set up with it work again after the next start.
  EXPECT_EQ((*stopped)["token"], (*rotated)["token"]);
}

}  // namespace
