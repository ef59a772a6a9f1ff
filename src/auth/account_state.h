// The per-user folder and the account state file `account.secret.json`.
//
// Every account operation loads the file afresh, changes its own copy and
// writes it back whole; nothing is cached in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace auth {

struct PersistedAuthState {
  std::string api_base_url;                  // the address set by hand (manual mode)
  std::string gateway_mode;                  // "manual" or "auto"; empty counts as auto
  std::optional<std::string> last_detected_country;
  std::string last_resolved_gateway;
  std::string pending_otp_gateway;           // gateway that accepted the last code request
  std::string token_gateway;                 // gateway that issued or last accepted the tokens
  std::string access_token;
  std::string refresh_token;
  bool operator==(const PersistedAuthState&) const = default;
};

// `.tessorin` in the home folder (HOME, else USERPROFILE, else the current
// folder), created with its parents when missing: the folder itself with mode
// 0700 whatever the umask (an existing one of ours loses group and other
// rights). A failure to create it is not reported; the path is returned all
// the same.
std::filesystem::path ts_home_dir();

std::filesystem::path account_state_path();

// Reads the account state file. A missing, unreadable or damaged file (not
// JSON, not an object, a key of the wrong type) gives the default state as a
// whole; unknown keys are ignored. The tokens read are held for diagnostics
// (util::hold_secret). Never fails.
PersistedAuthState load_persisted_state();

// Writes the whole file as indented JSON with a trailing newline, owner-only
// from creation, replacing the old file by rename; its tokens are held for
// diagnostics (util::hold_secret). Fails with
// "保存本地授权状态失败: " and the system's error text.
std::expected<void, std::string> save_persisted_state(const PersistedAuthState& state);

// The file's text form (the eight keys in their fixed order).
std::string serialize_persisted_state(const PersistedAuthState& state);

}  // namespace auth
