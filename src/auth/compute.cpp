/*
 * Turns the stored session into an endpoint address and key for the hosted compute. It reloads the
 * state, renews the session through sync_account when the token is close to expiry, then resolves
 * the gateway. If that gateway is not the one recorded for the token, it is asked with a sync call
 * first, and a 401 sends the caller back to the recorded gateway.
 */
#include "auth/compute.h"

#include <chrono>

#include "auth/account_state.h"
#include "auth/gateway.h"
#include "auth/login.h"
#include "auth/service_client.h"
#include "auth/status.h"
#include "util/text.h"

namespace auth {
namespace {

const char kNotLoggedIn[] = "尚未登录账号，请先点击左下角账号图标登录后再使用托管算力。";
const char kSessionExpired[] = "账号登录会话已过期，请点击左下角账号图标重新登录。";

bool needs_renewal(const PersistedAuthState& state, const EpochClock& now) {
  if (state.refresh_token.empty()) return false;
  if (state.access_token.empty()) return true;
  // With now() at 1000, an expiry of 1120 is due and 1121 is not. A token without a readable
  // expiry counts as not due.
  auto exp = jwt_exp_epoch(state.access_token);
  return exp && *exp <= now() + 120;
}

}  // namespace

std::int64_t system_epoch_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : secs.count();
}

std::expected<ManagedComputeCredentials, std::string> get_managed_compute_credentials(bool force_domestic,
                                                                                      const EpochClock& now) {
  PersistedAuthState state = load_persisted_state();
  if (state.access_token.empty() && state.refresh_token.empty()) return std::unexpected(kNotLoggedIn);
  if (needs_renewal(state, now)) {
    // sync_account locks this same mutex again, which works only because it is recursive.
    std::lock_guard lock(session_mutex());
    // Another caller may have renewed while this one waited for the lock.
    state = load_persisted_state();
    if (needs_renewal(state, now)) {
      (void)sync_account();  // a failed renewal keeps the stored token
      state = load_persisted_state();
    }
  }
  // Reached when only a refresh token was stored and the renewal brought no access token.
  if (state.access_token.empty()) return std::unexpected(kSessionExpired);

  std::string gateway = resolve_live_api_base(state, force_domestic);
  if (!force_domestic && !util::trim(state.token_gateway).empty() && state.token_gateway != gateway) {
    auto reply = api_post_json(gateway, "/v1/account/sync", device_body(), state.access_token);
    if (reply) {
      if (reply->status == 401) {
        gateway = state.token_gateway;  // the token stays with the gateway that issued it
      } else {
        state.token_gateway = gateway;
        (void)save_persisted_state(state);
      }
    }
  }
  std::string base = gateway;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ManagedComputeCredentials{base + "/v1/llm", state.access_token};
}

}  // namespace auth
