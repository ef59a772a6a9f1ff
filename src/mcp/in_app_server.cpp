/*
 * Starts the HTTP server as a child process, hands it the credentials over standard input and
 * polls its health check until it answers or the rounds run out. Until then the child belongs to
 * the start routine alone, so an early return must either end it or have found it ended. Once
 * healthy it moves into the daemon slot of the application state, which start and stop share and
 * which is locked only for the swap.
 */
#include "mcp/in_app_server.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "db/vault.h"
#include "mcp/http_service.h"
#include "mcp/stderr_log.h"
#include "proc_util/python.h"
#include "util/json.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// Thirty pauses of 100 ms give the child about three seconds to answer, plus whatever the probes
// themselves take.
constexpr int kStartRounds = 30;
constexpr auto kRoundPause = std::chrono::milliseconds(100);
constexpr auto kExitTextWait = std::chrono::seconds(2);

// A child ended by a signal has no exit code of its own, so the message then reads "code=None".
std::string exit_code_text(const proc_util::ExitStatus& st) {
  return st.signal != 0 ? std::string("None") : std::to_string(st.code);
}

// Writes the whole text; the system's error text on failure.
std::expected<void, std::string> write_credentials(proc_util::Fd fd, std::string_view text) {
  // One write may accept only part of the text: if 40 of 60 bytes go out, the next pass sends the
  // remaining 20.
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(proc_util::errno_text(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The wait after the kill reaps the child, which would otherwise stay behind as a zombie process.
std::unexpected<std::string> abandon(proc_util::Child& child, std::string message) {
  child.kill();
  (void)child.wait();
  return std::unexpected(std::move(message));
}

}  // namespace

proc_util::Command in_app_server_command(const McpInvocation& inv, std::uint16_t port, bool allow_lan,
                                         const std::string& config_file, const std::string& audit_log) {
  proc_util::Command cmd = proc_util::python_command(inv.command);
  for (const auto& a : inv.args) cmd.arg(a);
  cmd.arg("--transport").arg("http").arg("--host").arg(allow_lan ? "0.0.0.0" : "127.0.0.1");
  // The token is not among the arguments, since process listings can show those; it travels over
  // the standard input pipe.
  cmd.arg("--port").arg(std::to_string(port)).arg("--config-file").arg(config_file).arg("--token-stdin");
  cmd.arg("--audit-log").arg(audit_log);
  if (allow_lan) cmd.arg("--allow-lan");
  cmd.dir(inv.cwd);
  cmd.in = proc_util::Stdio::Pipe;
  cmd.out = proc_util::Stdio::Null;
  cmd.err = proc_util::Stdio::Pipe;
  return cmd;
}

std::string in_app_credentials(bool allow_lan, std::string_view token) {
  util::OrderedJson j{{"allow_lan", allow_lan}, {"token", std::string(token)}};
  return util::dump_compact(j);
}

namespace detail {

std::expected<McpHttpStatus, std::string> start_in_app(state::AppState& app, std::uint16_t port, bool allow_lan) {
  (void)db::ensure_schema(app.get_db_path(), app.vault_root);
  const PersistedMcpHttpConfig cfg = load_or_init_mcp_http_config(app.vault_root);
  const McpInvocation inv = resolve_mcp_invocation(app);
  const fs::path audit = mcp_audit_log_path(app.vault_root);
  std::error_code ec;
  fs::create_directories(audit.parent_path(), ec);

  auto child = proc_util::spawn(in_app_server_command(inv, port, allow_lan,
                                                      proc_util::clean_display_path(mcp_http_config_path(app.vault_root)),
                                                      proc_util::clean_display_path(audit)));
  if (!child) return std::unexpected("无法启动 MCP HTTP 服务: " + child.error());
  if (auto w = write_credentials(child->take_stdin(), in_app_credentials(allow_lan, cfg.token)); !w)
    return abandon(*child, "向 MCP 服务传递鉴权配置失败: " + w.error());
  ChildStderr stderr_sink(child->take_stderr());

  for (int round = 0; round < kStartRounds; ++round) {
    // Checked before the probe, so that an answer from another process on the port is not credited
    // to a child already seen to have ended.
    if (auto st = child->try_wait()) {
      const std::string text = util::trim(util::from_utf8_lossy(stderr_sink.text_after_exit(kExitTextWait)));
      return std::unexpected("MCP HTTP 服务启动后退出 (code=" + exit_code_text(*st) + ")：" + text);
    }
    if (probe_local_mcp_http_health(port, cfg.token)) {
      std::optional<state::McpHttpDaemon> replaced;
      {
        auto slot = app.mcp_http_daemon.lock();
        // Moving from an optional leaves it holding a moved-from value; the emplace below destroys
        // that before it builds the new daemon.
        replaced = std::move(*slot);
        slot->emplace(std::move(*child), port, allow_lan);
      }
      replaced.reset();  // kills and reaps the child it replaced, outside the slot's lock
      stderr_sink.to_log(mcp_daemon_error_log_path(app.vault_root));
      return build_http_status_payload(true, port, allow_lan, cfg.token, audit);
    }
    std::this_thread::sleep_for(kRoundPause);
  }
  return abandon(*child, "MCP HTTP 服务在 127.0.0.1:" + std::to_string(port) + " 启动超时，请检查端口是否被占用");
}

// The lock is a temporary that ends with the exchange statement, while the taken child lives until
// the function returns. An empty slot yields an empty optional.
void stop_in_app(state::AppState& app) {
  // Taken out under the lock; killed and reaped when it goes, after the lock.
  auto taken = std::exchange(*app.mcp_http_daemon.lock(), std::nullopt);
}

}  // namespace detail

}  // namespace mcp
