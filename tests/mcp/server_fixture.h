// Test support for the engine's MCP server and the local HTTP service: a
// temporary home and data root holding a copy of the engine and a small
// vault, the server run over standard input and output or over HTTP on a
// free loopback port, and raw HTTP requests to it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/vault.h"
#include "mcp/http_service.h"
#include "mcp/loopback.h"
#include "mcp/service_control.h"
#include "mcp_fixture.h"
#include "proc_util/bounded.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "support/scripted_engine.h"

namespace mcptest {

inline constexpr const char* kToken = "ts_mcp_0123456789abcdef0123456789ab";

// A port nothing listens on right now (the system's choice).
std::uint16_t free_port();
// A listener on 127.0.0.1:port that never answers (a port taken by another
// program); an empty descriptor when the port cannot be bound.
proc_util::Fd listen_on(std::uint16_t port);

// The vault every server test reads:
//   c_open   open to MCP: d_loan (2 pages) with blocks about a loan, d_rate
//   c_closed mcp_enabled 0, with d_closed
//   c_local  security level "local_only", open, with d_local
//   c_redact open, mcp_redact 1, rules 张三 (alias 三哥) and 李四 disabled
struct VaultRows {
  static const char* sql();
};

class ServerTest : public HomeTest {
 protected:
  fs::path root = tmp / "root";
  fs::path db = root / "out/vault/tessorin.db";
  std::shared_ptr<state::AppState> app;

  void SetUp() override;
  void TearDown() override;

  void exec(const std::string& sql) const;
  std::string python() const { return testsupport::ScriptedEngine::python(); }
  fs::path audit_log() const { return root / "out/vault/mcp_audit.jsonl"; }

  // The server over standard input and output: each message a line, then
  // the end of input. The answers in order (one JSON value a line).
  std::vector<Json> stdio_session(const std::vector<Json>& messages, int* exit_code = nullptr) const;
  // The same for lines sent as they are (not necessarily JSON a client
  // library would write).
  std::vector<Json> stdio_lines(const std::vector<std::string>& lines, int* exit_code = nullptr) const;
  // One tools/call over standard input and output (after initialize): the
  // result's first text and isError.
  std::pair<std::string, bool> call_tool(const std::string& name, const Json& arguments) const;
  // The same call's text parsed as JSON (a discarded value when not JSON).
  Json call_json(const std::string& name, const Json& arguments) const { return util::parse_json_lenient(call_tool(name, arguments).first); }
};

// The server over HTTP as the application starts it, on a free port;
// killed and reaped at the end of the scope.
class HttpServer {
 public:
  HttpServer(const fs::path& root, const fs::path& db, const fs::path& audit, std::vector<std::string> extra = {},
             std::string token = kToken);
  ~HttpServer();
  std::uint16_t port() const { return port_; }
  bool started() const { return started_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string stderr_text();

 private:
  std::uint16_t port_;
  std::optional<proc_util::Child> child_;
  std::optional<proc_util::Drainer> err_;
  bool started_ = false;
};

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent (name in lower case)
};

// Sends `request` as it is to 127.0.0.1:port and reads the whole answer.
HttpReply raw_http(std::uint16_t port, const std::string& request);
// A POST of `body` to `target` with the usual headers and any extra lines.
std::string post_request(std::uint16_t port, const std::string& target, const std::string& body,
                         const std::vector<std::string>& extra_headers);

// The JSON-RPC messages of a tool call.
Json rpc(int id, const std::string& method, Json params = Json::object());
Json initialize_message();

// Runs the official MCP SDK client (tests/mcp/node/client.mjs) with `spec`;
// its JSON answer, or a failure naming its standard error.
Json sdk_client(const Json& spec);
// The same for a client that is to fail: its standard error.
std::string sdk_client_error(const Json& spec);

// A service control that records each run; `available` says whether a user
// manager is there, and `on_run` may act on a run (start a real server).
class RecordingControl : public mcp::ServiceControl {
 public:
  bool manager = true;
  std::vector<std::vector<std::string>> runs;
  std::function<void(const std::vector<std::string>&)> on_run;
  bool available() override { return manager; }
  bool run(const std::vector<std::string>& args) override {
    runs.push_back(args);
    if (on_run) on_run(args);
    return true;
  }
};

}  // namespace mcptest
