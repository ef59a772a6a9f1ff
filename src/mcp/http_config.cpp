/*
 * Loads, repairs, changes and saves the service's configuration file, and tests ports for a new
 * listener. Text from the file passes a UTF-8 check and a strict parse before load_locked repairs
 * what is left, so callers receive a port of at least 1024 and a usable token. Loading and
 * updating both hold the mutex around load_locked. Saving takes no lock itself, because both paths
 * call it with the mutex already held.
 */
#include "mcp/http_config.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "mcp/loopback.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/secret_file.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinTokenBytes = 12;
constexpr auto kPortTestTimeout = std::chrono::milliseconds(80);

// The mutex is not recursive: code that runs under it, including the callback given to
// update_mcp_http_config, must not load or update the configuration again, or it deadlocks.
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

PersistedMcpHttpConfig fresh_config() { return {kDefaultMcpPort, false, generate_mcp_token()}; }

// The caller must hold config_mutex, since a repair reads and then rewrites the file.
PersistedMcpHttpConfig load_locked(const fs::path& root) {
  const auto text = read_whole(mcp_http_config_path(root));
  std::optional<PersistedMcpHttpConfig> cfg;
  if (text && util::is_valid_utf8(*text)) cfg = parse_mcp_http_config(*text);
  if (!cfg) {
    auto fresh = fresh_config();
    (void)save_mcp_http_config(root, fresh);
    return fresh;
  }
  // This changes only the copy in memory, but if the token is unusable too, the save below writes
  // the new port along with it.
  if (cfg->port < 1024) cfg->port = kDefaultMcpPort;
  if (!is_usable_mcp_token(cfg->token)) {
    cfg->token = generate_mcp_token();
    (void)save_mcp_http_config(root, *cfg);
  }
  return *cfg;
}

}  // namespace

fs::path mcp_http_config_path(const fs::path& data_root) { return data_root / ".mcp_http.secret.json"; }

std::optional<PersistedMcpHttpConfig> parse_mcp_http_config(std::string_view text) {
  auto v = util::parse_json_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  PersistedMcpHttpConfig cfg;
  if (auto it = v->find("port"); it != v->end()) {
    if (!it->is_number_integer()) return std::nullopt;
    // Unsigned values are compared as 64-bit unsigned first, because a huge one read as signed
    // could turn negative. So 70000 and -1 are refused, and 8765.0 has already failed as a
    // non-integer.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 65535
                                 : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535))
      return std::nullopt;
    cfg.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  if (auto it = v->find("allow_lan"); it != v->end()) {
    if (!it->is_boolean()) return std::nullopt;
    cfg.allow_lan = it->get<bool>();
  }
  if (auto it = v->find("token"); it != v->end()) {
    if (!it->is_string()) return std::nullopt;
    cfg.token = it->get<std::string>();
  }
  return cfg;
}

std::string serialize_mcp_http_config(const PersistedMcpHttpConfig& cfg) {
  util::OrderedJson j{{"port", cfg.port}, {"allow_lan", cfg.allow_lan}, {"token", cfg.token}};
  return util::dump_pretty(j);
}

// The prefix has 7 characters, so a token has 35, well above kMinTokenBytes.
std::string generate_mcp_token() { return "ts_mcp_" + util::uuid_v4_hex().substr(0, 28); }

bool is_usable_mcp_token(std::string_view token) { return util::trim(token).size() >= kMinTokenBytes; }

PersistedMcpHttpConfig load_or_init_mcp_http_config(const fs::path& data_root) {
  std::lock_guard<std::mutex> l(config_mutex());
  return load_locked(data_root);
}

std::expected<void, std::string> save_mcp_http_config(const fs::path& data_root, const PersistedMcpHttpConfig& cfg) {
  auto r = util::write_secret_file(mcp_http_config_path(data_root), serialize_mcp_http_config(cfg));
  if (!r) return std::unexpected("保存 MCP HTTP 配置失败: " + r.error());
  return {};
}

std::expected<PersistedMcpHttpConfig, std::string> update_mcp_http_config(
    const fs::path& data_root, const std::function<void(PersistedMcpHttpConfig&)>& change) {
  std::lock_guard<std::mutex> l(config_mutex());
  PersistedMcpHttpConfig cfg = load_locked(data_root);
  // The result of the callback is saved unchecked: a port of 80 set here would be stored, and the
  // next load would answer 8765.
  change(cfg);
  if (auto r = save_mcp_http_config(data_root, cfg); !r) return std::unexpected(r.error());
  return cfg;
}

// A successful connection already proves a listener, so binding is tried only when nothing
// answers; it finds ports that are taken without accepting connections.
bool mcp_port_is_free(std::uint16_t port) {
  if (connect_loopback(port, kPortTestTimeout)) return false;
  return can_bind_loopback(port);
}

std::uint16_t pick_available_mcp_port(std::uint16_t current) {
  if (current >= 1024 && mcp_port_is_free(current)) return current;
  for (unsigned p = kFirstCandidatePort; p <= kLastCandidatePort; ++p)
    if (mcp_port_is_free(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  // With every candidate taken, the caller gets its own port back and cannot tell from the value
  // that it is not free.
  return current;
}

}  // namespace mcp
