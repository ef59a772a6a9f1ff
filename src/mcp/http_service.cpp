/*
 * Runs the MCP HTTP service either as a systemd user unit or as a child process in the
 * application's daemon slot, and reports which address it serves. Operations that start, stop or
 * inspect it lock the service mutex once and then use the unlocked helpers, which must not call
 * those public functions again. The configuration file links the steps: a start saves the wanted
 * port and LAN switch first, and ensure_unlocked reads them back. That function keeps a service
 * that already answers correctly, otherwise restarts the unit, and falls back to the child when
 * the unit cannot be brought up. The authenticated ping decides whether a service counts as ours.
 */
#include "mcp/http_service.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "db/vault.h"
#include "mcp/in_app_server.h"
#include "mcp/json_config.h"
#include "mcp/locations.h"
#include "mcp/loopback.h"
#include "mcp/service_control.h"
#include "mcp/service_unit.h"
#include "proc_util/python.h"
#include "util/secret_file.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

constexpr auto kSettlePause = std::chrono::milliseconds(80);
constexpr auto kPortAnswerTimeout = std::chrono::milliseconds(80);
// With the pause below, a unit gets about 2.5 seconds to answer (25 times 100 ms), and longer when
// single probes run into their own time limits.
constexpr int kUnitProbes = 25;
constexpr auto kUnitProbePause = std::chrono::milliseconds(100);

// Serialises the service operations; taken once at each public entry point.
std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  // Checked before opening, because fopen on a FIFO could block and a directory can be opened for
  // reading without holding any text.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The text receives the path of the configuration file, not the port or token, so a change of
// either does not by itself alter the unit. ensure_unlocked also compares this text with the
// installed file to see whether the unit is current.
std::optional<std::string> unit_text_for(state::AppState& app, const McpInvocation& inv) {
  const fs::path& root = app.vault_root;
  return build_service_unit_text(inv, proc_util::clean_display_path(mcp_http_config_path(root)),
                                 proc_util::clean_display_path(mcp_audit_log_path(root)),
                                 proc_util::clean_display_path(mcp_daemon_error_log_path(root)));
}

void unload_unlocked(bool delete_unit) {
  auto control = service_control();
  const bool manager = control->available();
  const fs::path unit = macos_launch_agent_plist_path();
  // The unit is disabled while its file still exists, and the manager is told to reload only after
  // the file is gone, so that it forgets the unit. Without a manager the file is still removed.
  if (manager) control->run(delete_unit ? std::vector<std::string>{"disable", "--now", kServiceUnitName}
                                        : std::vector<std::string>{"stop", kServiceUnitName});
  if (!delete_unit || !path_exists(unit)) return;
  std::error_code ec;
  fs::remove(unit, ec);
  if (manager) control->run({"daemon-reload"});
}

McpHttpStatus status_unlocked(state::AppState& app) {
  const PersistedMcpHttpConfig cfg = load_or_init_mcp_http_config(app.vault_root);
  std::uint16_t port = cfg.port;
  bool lan = cfg.allow_lan, running = false;
  std::optional<state::McpHttpDaemon> ended;
  {
    auto slot = app.mcp_http_daemon.lock();
    if (*slot) {
      // An empty try_wait means the child has not exited. Its recorded port and LAN switch then
      // replace those of the file, which may have been changed since the child was started.
      if ((*slot)->child && !(*slot)->child->try_wait()) {
        running = true;
        port = (*slot)->port;
        lan = (*slot)->allow_lan;
      } else {
        // The ended daemon is moved out and destroyed after the block, so its clean-up does not
        // run under the slot's lock.
        ended = std::move(*slot);
        slot->reset();
      }
    }
  }
  ended.reset();
  // With no live child, the service may still run as the unit, which only the ping can show.
  if (!running) running = probe_local_mcp_http_health(cfg.port, cfg.token);
  return build_http_status_payload(running, port, lan, cfg.token, mcp_audit_log_path(app.vault_root));
}

// Falls back to the in-app child: the unit is removed, the child started.
std::expected<PersistedMcpHttpConfig, std::string> fall_back(state::AppState& app, const PersistedMcpHttpConfig& cfg) {
  // The unit goes first, since a unit left enabled could start again later and compete with the
  // child for the port.
  unload_unlocked(true);
  if (auto started = detail::start_in_app(app, cfg.port, cfg.allow_lan); !started)
    return std::unexpected(started.error());
  return load_or_init_mcp_http_config(app.vault_root);
}

// A port that answers but not to our ping belongs to another program: take
// the first free candidate and save it.
std::expected<void, std::string> settle_port(state::AppState& app, PersistedMcpHttpConfig& cfg) {
  // The port is kept when nothing answers on it or when the answer is our own service. Otherwise,
  // with 8765 held by another program and 8766 free, 8766 is saved. This must run after our own
  // service is stopped: one still using an older token would fail the ping and be taken for a
  // stranger.
  if (!connect_loopback(cfg.port, kPortAnswerTimeout) || probe_local_mcp_http_health(cfg.port, cfg.token)) return {};
  const std::uint16_t picked = pick_available_mcp_port(cfg.port);
  auto saved = update_mcp_http_config(app.vault_root, [&](PersistedMcpHttpConfig& c) { c.port = picked; });
  if (!saved) return std::unexpected(saved.error());
  cfg = *saved;
  return {};
}

bool write_unit(const std::string& text) {
  const fs::path unit = macos_launch_agent_plist_path();
  // A relative path would depend on the working directory, so it is refused, and the caller falls
  // back to the child. A failure to create the directory is not checked here, because the write
  // then fails as well.
  if (!unit.is_absolute()) return false;
  std::error_code ec;
  fs::create_directories(unit.parent_path(), ec);
  return util::write_file_atomic(unit, text, 0644).has_value();
}

// The child this program holds serves the configured port and LAN switch
// and answers the ping with the configured token: a running, healthy
// service, which no repair or install may restart.
bool held_child_serves(state::AppState& app, const PersistedMcpHttpConfig& cfg) {
  {
    auto slot = app.mcp_http_daemon.lock();
    auto& held = *slot;
    if (!held || !held->child || held->child->try_wait() || held->port != cfg.port || held->allow_lan != cfg.allow_lan)
      return false;
  }
  // The slot's lock is already released here, so others can use the slot while the ping waits.
  return probe_local_mcp_http_health(cfg.port, cfg.token);
}

std::expected<PersistedMcpHttpConfig, std::string> ensure_unlocked(state::AppState& app) {
  (void)db::ensure_schema(app.get_db_path(), app.vault_root);
  PersistedMcpHttpConfig cfg = load_or_init_mcp_http_config(app.vault_root);
  if (held_child_serves(app, cfg)) return cfg;
  const McpInvocation inv = resolve_mcp_invocation(app);
  std::error_code ec;
  fs::create_directories(mcp_audit_log_path(app.vault_root).parent_path(), ec);
  const auto text = unit_text_for(app, inv);
  // Both tests are needed: a healthy service may run from an outdated unit, and a current unit may
  // be down. A missing unit file reads as nothing and never equals the text.
  if (text && read_text(macos_launch_agent_plist_path()) == *text && probe_local_mcp_http_health(cfg.port, cfg.token))
    return cfg;

  // Either form of the service may hold the port, so both are stopped. The pause gives the port
  // time to come free before settle_port looks at it.
  detail::stop_in_app(app);
  unload_unlocked(false);
  std::this_thread::sleep_for(kSettlePause);
  if (auto r = settle_port(app, cfg); !r) return std::unexpected(r.error());

  auto control = service_control();
  if (!text || !control->available() || !write_unit(*text)) return fall_back(app, cfg);
  // The order matters: the manager must reread the file before the unit is enabled, and the
  // restart makes a unit that was already active take up the new text and configuration.
  control->run({"daemon-reload"});
  control->run({"enable", "--now", kServiceUnitName});
  control->run({"restart", kServiceUnitName});
  for (int i = 0; i < kUnitProbes; ++i) {
    if (probe_local_mcp_http_health(cfg.port, cfg.token)) return cfg;
    std::this_thread::sleep_for(kUnitProbePause);
  }
  return fall_back(app, cfg);
}

std::expected<McpHttpStatus, std::string> start_unlocked(state::AppState& app, std::uint16_t port, bool allow_lan) {
  if (port < 1024) return std::unexpected(std::string("端口请使用 1024–65535 范围内的非特权端口（推荐 8765）"));
  // Saved before anything starts, because ensure_unlocked takes the port and LAN switch from the
  // file, not from arguments.
  auto saved = update_mcp_http_config(app.vault_root, [&](PersistedMcpHttpConfig& c) {
    c.port = port;
    c.allow_lan = allow_lan;
  });
  if (!saved) return std::unexpected(saved.error());
  if (!path_exists(macos_launch_agent_plist_path()) && !is_json_tessorin_installed(gemini_mcp_config_path())) {
    detail::stop_in_app(app);
    return detail::start_in_app(app, port, allow_lan);
  }
  auto cfg = ensure_unlocked(app);
  if (!cfg) return std::unexpected(cfg.error());
  // The returned configuration is used instead of the arguments, since settle_port may have moved
  // the service: a request for 8765 can end on 8766, and the client entry must name the latter.
  sync_macos_gemini_http_entry_if_installed(cfg->port, cfg->token);
  return build_http_status_payload(true, cfg->port, cfg->allow_lan, cfg->token, mcp_audit_log_path(app.vault_root));
}

}  // namespace

PersistedMcpHttpConfig load_or_init_mcp_http_config(state::AppState& app) {
  return load_or_init_mcp_http_config(app.vault_root);
}

fs::path macos_launch_agent_plist_path() { return config_home() / "systemd" / "user" / kServiceUnitName; }

fs::path mcp_daemon_error_log_path(const fs::path& data_root) {
  return data_root / "out" / "vault" / "mcp_daemon.err.log";
}

std::optional<std::string> current_macos_uid() { return std::to_string(::getuid()); }

std::expected<PersistedMcpHttpConfig, std::string> ensure_macos_mcp_http_daemon(state::AppState& app) {
  std::lock_guard<std::mutex> l(service_mutex());
  return ensure_unlocked(app);
}

void unload_macos_mcp_launch_agent(bool delete_unit) {
  std::lock_guard<std::mutex> l(service_mutex());
  unload_unlocked(delete_unit);
}

McpHttpStatus get_mcp_http_status(state::AppState& app) {
  std::lock_guard<std::mutex> l(service_mutex());
  return status_unlocked(app);
}

std::expected<McpHttpStatus, std::string> start_mcp_http_server(state::AppState& app, std::uint16_t port,
                                                               bool allow_lan) {
  std::lock_guard<std::mutex> l(service_mutex());
  return start_unlocked(app, port, allow_lan);
}

McpHttpStatus stop_mcp_http_server(state::AppState& app) {
  std::lock_guard<std::mutex> l(service_mutex());
  detail::stop_in_app(app);
  // The unit file stays and the unit is not disabled, so a stop does not uninstall the service.
  unload_unlocked(false);
  // Without this pause the ping inside status_unlocked could still reach a service that is
  // shutting down and report it as running.
  std::this_thread::sleep_for(kSettlePause);
  return status_unlocked(app);
}

std::expected<McpHttpStatus, std::string> rotate_mcp_http_token(state::AppState& app) {
  std::lock_guard<std::mutex> l(service_mutex());
  // Taken before the new token is saved, because the ping uses the token in the file. Afterwards a
  // unit still holding the old token would look stopped and would not be restarted.
  const McpHttpStatus before = status_unlocked(app);
  auto saved = update_mcp_http_config(app.vault_root, [](PersistedMcpHttpConfig& c) { c.token = generate_mcp_token(); });
  if (!saved) return std::unexpected(saved.error());
  sync_macos_gemini_http_entry_if_installed(saved->port, saved->token);
  // The restart uses the port and LAN switch that were really in use. A child with the old token
  // fails the ping with the new one, so ensure_unlocked does not keep it.
  if (before.running) return start_unlocked(app, before.port, before.allow_lan);
  return status_unlocked(app);
}

std::expected<McpHttpStatus, std::string> start_in_app_mcp_http_server(state::AppState& app, std::uint16_t port,
                                                                      bool allow_lan) {
  std::lock_guard<std::mutex> l(service_mutex());
  return detail::start_in_app(app, port, allow_lan);
}

void stop_in_app_mcp_http_child(state::AppState& app) {
  std::lock_guard<std::mutex> l(service_mutex());
  detail::stop_in_app(app);
}

}  // namespace mcp
