/*
 * Gives the MCP server tests a small vault and several ways to talk to the server over it. SetUp
 * copies the core scripts under root, creates the schema and inserts fixed rows, and the tests
 * then change rows through exec. Over standard input and output, each session is a new process
 * that gets all its messages at once; HttpServer instead keeps one process running on a loopback
 * port until it is destroyed. HTTP requests go out either as exact bytes, built by post_request
 * and sent by raw_http, or through the official SDK client run under node. Failures are mostly
 * recorded in the test while an empty value is returned, so callers check what they get.
 */
#include "server_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "mcp/in_app_server.h"
#include "util/text.h"

namespace mcptest {

namespace {

// Binds without listening. Port 0 lets the kernel choose a free port; a given port that is already
// taken yields an empty descriptor. SOCK_CLOEXEC keeps the socket out of the server processes that
// the tests start, which would otherwise hold the port open.
proc_util::Fd bound_loopback(std::uint16_t port) {
  proc_util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

}  // namespace

// Binds to port 0 and asks the socket which port it got. The socket is local to this function, so
// the port is released for the server to bind.
std::uint16_t free_port() {
  proc_util::Fd fd = bound_loopback(0);
  EXPECT_TRUE(fd);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Occupies the port for as long as the caller keeps the descriptor; an empty one means that the
// port could not be bound or listened on.
proc_util::Fd listen_on(std::uint16_t port) {
  proc_util::Fd fd = bound_loopback(port);
  if (fd && ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

// Tests assert these ids, texts and counts literally, so a changed row can break tests far from
// here. The cases differ in the switches under test: mcp_enabled, mcp_redact and security_level.
// Their created_at values all differ, which gives the listing a definite order, and red_2 is
// disabled to show that such a rule is not applied.
const char* VaultRows::sql() {
  return R"sql(
INSERT INTO cases (id, name, case_number, security_level, mcp_enabled, mcp_redact, created_at) VALUES
  ('c_open', '张三诉李四借款纠纷', '（2023）京0105民初1234号', 'saas', 1, 0, '2024-01-03 00:00:00'),
  ('c_closed', '关闭的案件', NULL, 'saas', 0, 0, '2024-01-02 00:00:00'),
  ('c_local', '仅本机案件', NULL, 'local_only', 1, 0, '2024-01-01 00:00:00'),
  ('c_redact', '张三与王五合同纠纷', NULL, 'saas', 1, 1, '2023-12-31 00:00:00');
INSERT INTO documents (id, case_id, doc_title, page_start, page_end, created_at) VALUES
  ('d_loan', 'c_open', '借条', 1, 2, '2024-01-03 00:00:01'),
  ('d_rate', 'c_open', '利率说明', 1, 1, '2024-01-03 00:00:02'),
  ('d_closed', 'c_closed', '关闭文档', 1, 1, '2024-01-02 00:00:01'),
  ('d_local', 'c_local', '本机文档', 1, 1, '2024-01-01 00:00:01'),
  ('d_redact', 'c_redact', '张三的借条', 1, 1, '2023-12-31 00:00:01');
INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES
  ('p_loan1', 'c_open', 'd_loan', 1), ('p_loan2', 'c_open', 'd_loan', 2), ('p_rate1', 'c_open', 'd_rate', 1),
  ('p_closed1', 'c_closed', 'd_closed', 1), ('p_local1', 'c_local', 'd_local', 1),
  ('p_redact1', 'c_redact', 'd_redact', 1);
INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES
  ('b1', 'c_open', 'd_loan', 'p_loan1', 0, '原告张三于2023年3月借款给被告李四人民币十万元。'),
  ('b2', 'c_open', 'd_loan', 'p_loan2', 0, '被告李四承诺 AND 按期还款 "全部" 本息。'),
  ('b3', 'c_open', 'd_rate', 'p_rate1', 0, '约定年利率 10% 以内，逾期另计。'),
  ('b4', 'c_closed', 'd_closed', 'p_closed1', 0, '关闭案件里的借款记录'),
  ('b5', 'c_local', 'd_local', 'p_local1', 0, '本机案件里的借款记录'),
  ('b6', 'c_redact', 'd_redact', 'p_redact1', 0, '张三（三哥）向王五借款，李四作保。');
INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, enabled) VALUES
  ('red_1', 'c_redact', 'person', '张三', '["三哥"]', '[人物_A2B3]', 1),
  ('red_2', 'c_redact', 'person', '李四', '[]', '[人物_C4D5]', 0);
)sql";
}

// The steps build on each other: ensure_schema is given root, so core is copied first, and the
// rows need the tables. A fatal failure here makes GoogleTest skip the test body.
void ServerTest::SetUp() {
  HomeTest::SetUp();
  fs::create_directories(root);
  fs::copy(testsupport::source_dir() / "core", root / "core", fs::copy_options::recursive);
  auto r = db::ensure_schema(db, root);
  ASSERT_TRUE(r) << r.error();
  exec(VaultRows::sql());
  app = std::make_shared<state::AppState>(root, db, python());
}

void ServerTest::TearDown() {
  mcp::set_service_control(nullptr);
  // TearDown runs even when SetUp stopped early, and app is then still null.
  if (app) app->mcp_http_daemon.lock()->reset();
}

// ASSERT_TRUE leaves just this function: the failure is recorded, but the calling test goes on.
// The connection is local to the call, so none stays open between statements and the server's own
// access.
void ServerTest::exec(const std::string& sql) const {
  auto c = db::open_conn(db);
  ASSERT_TRUE(c) << c.error();
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << r.error();
}

std::vector<Json> ServerTest::stdio_session(const std::vector<Json>& messages, int* exit_code) const {
  std::vector<std::string> lines;
  // dump() without an indent writes no line breaks and escapes those inside strings, so each
  // message fills exactly one line, as the protocol over standard input needs. Text that is not
  // valid JSON can be sent through stdio_lines.
  for (const auto& m : messages) lines.push_back(m.dump());
  return stdio_lines(lines, exit_code);
}

std::vector<Json> ServerTest::stdio_lines(const std::vector<std::string>& lines, int* exit_code) const {
  proc_util::Command cmd = proc_util::python_command(python());
  cmd.arg((root / "core/mcp_server.py").string()).arg("--db").arg(db.string());
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  // All input is handed over at once and the process must finish within 60 seconds, with output
  // bounded at 64 MiB. So a test can't react to one answer before sending the next message.
  auto out = proc_util::run_bounded(*child, input, std::chrono::seconds(60), 64u << 20);
  EXPECT_TRUE(out);
  if (!out) return {};
  // Left untouched when the process could not be started or did not finish in bounds.
  if (exit_code) *exit_code = out->status.code;
  EXPECT_TRUE(out->err.empty()) << out->err;
  std::vector<Json> answers;
  std::istringstream text(out->out);
  // Json::parse throws on a line that is not JSON, so stray output on standard output fails the
  // test. Notifications get no answer, so there can be fewer answers than messages.
  for (std::string line; std::getline(text, line);) answers.push_back(Json::parse(line));
  return answers;
}

// Starts a new server for each call, so no state in the server's memory passes from one call to
// the next. The first answer belongs to initialize and the second to the tool. Any other count is
// recorded as a failure and reported as {"", true}; a result without isError counts as a success.
std::pair<std::string, bool> ServerTest::call_tool(const std::string& name, const Json& arguments) const {
  auto answers = stdio_session({initialize_message(), rpc(2, "tools/call", {{"name", name}, {"arguments", arguments}})});
  EXPECT_EQ(answers.size(), 2u);
  if (answers.size() != 2) return {"", true};
  const Json& result = answers[1]["result"];
  return {result["content"][0]["text"].get<std::string>(), result.value("isError", false)};
}

// Returns once the server answers its health probe or startup has failed. A constructor can't use
// GoogleTest's fatal assertions, so failure is recorded with ADD_FAILURE and started_ stays unset;
// tests check started() before using the port.
HttpServer::HttpServer(const fs::path& root, const fs::path& db, const fs::path& audit, std::vector<std::string> extra,
                       std::string token)
    : port_(free_port()) {
  proc_util::Command cmd = proc_util::python_command(testsupport::ScriptedEngine::python());
  cmd.arg((root / "core/mcp_server.py").string()).arg("--db").arg(db.string()).arg("--transport").arg("http");
  cmd.arg("--host").arg("127.0.0.1").arg("--port").arg(std::to_string(port_)).arg("--token-stdin");
  cmd.arg("--audit-log").arg(audit.string());
  for (auto& e : extra) cmd.arg(e);
  cmd.in = cmd.err = proc_util::Stdio::Pipe;
  cmd.out = proc_util::Stdio::Null;
  auto child = proc_util::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << child.error();
    return;
  }
  child_.emplace(std::move(*child));
  // The token goes through standard input, as --token-stdin asks, and so does not show up in the
  // process's argument list.
  proc_util::write_all(child_->take_stdin().get(), mcp::in_app_credentials(false, token));
  err_.emplace(child_->take_stderr());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms for up to 20 seconds. try_wait ends the loop early when the process has
  // exited, so a crash at startup is reported without waiting for the deadline.
  while (std::chrono::steady_clock::now() < deadline && !child_->try_wait()) {
    if (mcp::probe_local_mcp_http_health(port_, token)) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the server did not start: " << stderr_text();
}

HttpServer::~HttpServer() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait();
}

// Kills the server first, because its standard error ends when the process does and join has to
// reach that end. The server can't be used after this call.
std::string HttpServer::stderr_text() {
  if (!child_ || !err_) return {};
  child_->kill();
  (void)child_->wait();
  return err_->join();
}

// Pass the name in lower case: just the reply's side is lowered. The status line has no colon
// before a usual reason phrase and is skipped. Splitting at the first colon keeps later ones in
// the value, and trim drops the "\r" that getline leaves. The first match wins; "" means absent or
// empty.
std::string HttpReply::header(const std::string& name) const {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (util::ascii_lower(line.substr(0, colon)) != name) continue;
    std::string v = line.substr(colon + 1);
    return util::trim(v);
  }
  return {};
}

HttpReply raw_http(std::uint16_t port, const std::string& request) {
  HttpReply r;
  proc_util::Fd fd = mcp::connect_loopback(port, std::chrono::seconds(5));
  if (!fd) {
    ADD_FAILURE() << "no connection to " << port;
    return r;
  }
  mcp::set_io_timeouts(fd.get(), std::chrono::seconds(10), std::chrono::seconds(10));
  EXPECT_TRUE(mcp::send_all(fd.get(), request));
  const std::string text = mcp::recv_up_to(fd.get(), 8u << 20);
  const auto split = text.find("\r\n\r\n");
  // Without a blank line, find gives npos, so the whole text becomes the head and the body stays
  // empty.
  r.head = text.substr(0, split);
  r.body = split == std::string::npos ? "" : text.substr(split + 4);
  // In "HTTP/1.1 200 OK" the version takes 8 characters and a space, so the three digits start at
  // index 9. A shorter reply leaves status at its initial value.
  if (text.size() > 12) r.status = std::atoi(text.substr(9, 3).c_str());
  return r;
}

// Extra headers are written as given and in order, repeated ones included, which lets a test send
// two version headers. Content-Length counts bytes, not characters: one 案 counts as 3. Connection:
// close asks the server to end the connection, so that raw_http can read to its end.
std::string post_request(std::uint16_t port, const std::string& target, const std::string& body,
                         const std::vector<std::string>& extra_headers) {
  std::string r = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) r += h + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Json rpc(int id, const std::string& method, Json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Uses id 1, so messages sent after it in a session take other ids.
Json initialize_message() {
  return rpc(1, "initialize",
             {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()},
              {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
}

namespace {

// The SDK client's output, or a failure noted and nothing.
std::optional<proc_util::Output> run_sdk_client(const Json& spec) {
  // Run from the source tree, not from the copy under root, since SetUp copies just core and the
  // SDK is installed beside client.mjs.
  const fs::path node_dir = testsupport::source_dir() / "tests/mcp/node";
  if (!fs::exists(node_dir / "node_modules/@modelcontextprotocol/sdk")) {
    ADD_FAILURE() << "the MCP SDK is not installed: run scripts/test (npm ci in tests/mcp/node)";
    return std::nullopt;
  }
  proc_util::Command cmd("node");
  cmd.arg((node_dir / "client.mjs").string()).dir(node_dir);
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << "node: " << child.error();
    return std::nullopt;
  }
  auto out = proc_util::run_bounded(*child, spec.dump(), std::chrono::seconds(120), 16u << 20);
  if (!out) {
    ADD_FAILURE() << "SDK client: time-out";
    return std::nullopt;
  }
  return *out;
}

}  // namespace

// Null stands for a failure already recorded here; tests that go on to index the result can check
// is_object() first.
Json sdk_client(const Json& spec) {
  auto out = run_sdk_client(spec);
  if (!out) return Json();
  if (!out->status.success()) {
    ADD_FAILURE() << "SDK client failed: " << out->err;
    return Json();
  }
  return Json::parse(out->out);
}

// For runs that are expected to fail: here a successful exit is the test failure, and the client's
// standard error is the result.
std::string sdk_client_error(const Json& spec) {
  auto out = run_sdk_client(spec);
  if (!out) return "";
  if (out->status.success()) ADD_FAILURE() << "the SDK client succeeded: " << out->out;
  return out->err;
}

}  // namespace mcptest
