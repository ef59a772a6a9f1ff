/*
 * Keeps the account session and the gateway choice in one JSON file in the per-user folder.
 * Loading goes from raw bytes through a UTF-8 check and strict JSON parsing to a typed record, and
 * a failure at any of these stages yields the default state. Saving runs the other way, from the
 * state to ordered JSON to a whole-file write. Both directions pass the tokens to hold_tokens, and
 * the keys read must stay the same set as the keys written.
 */
#include "auth/account_state.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/json.h"
#include "util/private_paths.h"
#include "util/secret_file.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace auth {
namespace {

struct StateRecord {
  PersistedAuthState s;
};

// Every key is optional; a value of the wrong type fails the whole record.
void read_record(util::RecordReader& r, StateRecord& rec) {
  r.optional_or("api_base_url", rec.s.api_base_url);
  r.optional_or("gateway_mode", rec.s.gateway_mode);
  r.optional("last_detected_country", rec.s.last_detected_country);
  r.optional_or("last_resolved_gateway", rec.s.last_resolved_gateway);
  r.optional_or("pending_otp_gateway", rec.s.pending_otp_gateway);
  r.optional_or("token_gateway", rec.s.token_gateway);
  r.optional_or("access_token", rec.s.access_token);
  r.optional_or("refresh_token", rec.s.refresh_token);
}

void hold_tokens(const PersistedAuthState& s) {
  util::hold_secret(s.access_token);
  util::hold_secret(s.refresh_token);
}

}  // namespace

std::filesystem::path ts_home_dir() {
  std::filesystem::path home = ".";
  if (const char* h = std::getenv("HOME")) home = h;
  else if (const char* p = std::getenv("USERPROFILE")) home = p;
  std::filesystem::path dir = home / ".tessorin";
  std::error_code ec;
  // Only the home path is made here; the folder itself is left to keep_private_dir, so that it
  // does not first appear with rights taken from the umask.
  std::filesystem::create_directories(home, ec);
  // A folder left by an older version with wider rights is narrowed.
  util::keep_private_dir(dir);
  return dir;
}

std::filesystem::path account_state_path() { return ts_home_dir() / "account.secret.json"; }

PersistedAuthState load_persisted_state() {
  std::ifstream f(account_state_path(), std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return {};
  std::string text = ss.str();
  if (!util::is_valid_utf8(text)) return {};
  auto json = util::parse_json_strict(text);
  if (!json) return {};
  auto rec = util::read_record_from<StateRecord>(*json);
  if (!rec) return {};
  hold_tokens(rec->s);
  return rec->s;
}

std::string serialize_persisted_state(const PersistedAuthState& s) {
  util::OrderedJson j;
  j["api_base_url"] = s.api_base_url;
  j["gateway_mode"] = s.gateway_mode;
  // An absent country is written as null, so the file has all eight keys whatever the state holds.
  j["last_detected_country"] = s.last_detected_country ? util::OrderedJson(*s.last_detected_country) : nullptr;
  j["last_resolved_gateway"] = s.last_resolved_gateway;
  j["pending_otp_gateway"] = s.pending_otp_gateway;
  j["token_gateway"] = s.token_gateway;
  j["access_token"] = s.access_token;
  j["refresh_token"] = s.refresh_token;
  return util::dump_pretty(j);
}

std::expected<void, std::string> save_persisted_state(const PersistedAuthState& state) {
  // Held before the write, so the tokens are already registered when a write error is reported.
  hold_tokens(state);
  auto written = util::write_secret_file(account_state_path(), serialize_persisted_state(state));
  if (!written) return std::unexpected("保存本地授权状态失败: " + written.error());
  return {};
}

}  // namespace auth
