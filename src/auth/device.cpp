/*
 * Derives the names under which this machine is reported to the service. Both the device name and
 * the fingerprint walk a list of sources and take the first one that is not blank, with a fixed
 * name or a stored random identifier as the last resort. The telemetry context joins the
 * fingerprint with the gateway and token from the account state.
 */
#include "auth/device.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "auth/account_state.h"
#include "auth/gateway.h"
#include "util/crypto.h"
#include "util/ids.h"
#include "util/secret_file.h"
#include "util/text.h"

namespace auth {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// PRETTY_HOSTNAME from a machine-info file, unquoted when quoted.
std::optional<std::string> pretty_host_name(const std::filesystem::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::string t = util::trim(line);
    if (!t.starts_with("PRETTY_HOSTNAME=")) continue;
    // 16 is the length of "PRETTY_HOSTNAME=".
    std::string v = t.substr(16);
    // The size check keeps a value that is one lone quote from being taken as both its opening and
    // closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> system_host_name() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the zero-filled last byte still ends the text if
  // the name is cut short.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return std::string(buf.data());
}

std::optional<std::string> usable(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  std::string t = util::trim(util::from_utf8_lossy(*raw));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string uuid_text() {
  std::string h = util::uuid_v4_hex();
  // Cuts the 32 hex digits into the usual 8-4-4-4-12 groups.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

std::string current_device_name(const DeviceSources& sources) {
  if (auto pretty = usable(pretty_host_name(sources.machine_info))) return *pretty;
  if (auto host = usable(sources.host_name ? sources.host_name : system_host_name())) return *host;
  return "Tessorin-Desktop";
}

std::string fingerprint_of(const std::string& identifier) { return util::sha256_hex("ts-device-v1:" + identifier); }

std::string current_device_fingerprint_hash(const DeviceSources& sources) {
  for (const auto& p : sources.machine_id_files) {
    if (auto id = usable(read_text(p))) return fingerprint_of(*id);
  }
  std::filesystem::path stored = ts_home_dir() / "device.id";
  // Unlike the machine id files, which are decoded leniently, a stored identifier with invalid
  // UTF-8 counts as missing and is replaced below.
  if (auto text = read_text(stored); text && util::is_valid_utf8(*text)) {
    std::string id = util::trim(*text);
    if (!id.empty()) return fingerprint_of(id);
  }
  std::string id = uuid_text();
  (void)util::write_secret_file(stored, id);  // a failure only costs stability
  return fingerprint_of(id);
}

TelemetryContext get_telemetry_context(bool force_domestic) {
  PersistedAuthState state = load_persisted_state();
  TelemetryContext ctx;
  ctx.base_url = resolve_live_api_base(state, force_domestic);
  if (!util::trim(state.access_token).empty()) ctx.access_token = state.access_token;
  ctx.device_fingerprint_hash = current_device_fingerprint_hash();
  return ctx;
}

}  // namespace auth
