/*
 * Runs the sign-in by mailed code and the later upkeep of the session. send_otp records which
 * gateway took the request, verify_otp tries that one first and stores the tokens it gets, and
 * sync_account later checks or renews them. Each call loads the state, works on its own copy and
 * saves it, so a change not saved before returning is lost. The candidate lists hold more than one
 * gateway only when no address is pinned.
 */
#include "auth/login.h"

#include <vector>

#include "auth/constants.h"
#include "auth/device.h"
#include "auth/gateway.h"
#include "auth/service_client.h"
#include "util/text.h"

namespace auth {
namespace {

const char kNoGateway[] = "无法连接授权服务器，请检查本机网络或代理设置";
const char kSessionGone[] = "登录会话已失效，请重新使用邮箱验证码登录";

// Keeps the order of first appearance and compares addresses after trim_base, so spellings that
// trim to the same address are tried once.
void push_unique(std::vector<std::string>& list, std::string_view address) {
  std::string a = trim_base(address);
  if (a.empty()) return;
  for (const auto& x : list)
    if (x == a) return;
  list.push_back(std::move(a));
}

// The service's own message wins if it is a string; otherwise the caller's text for the failed
// step is used.
std::string reply_message(const util::Json& body, const char* fallback) {
  if (body.is_object()) {
    auto it = body.find("message");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// The front end's gateway preference, applied to the loaded state.
std::expected<void, std::string> apply_gateway_preference(PersistedAuthState& state,
                                                         const std::optional<std::string>& pref) {
  if (!pref) return {};
  std::string value = trim_base(*pref);
  if (value.empty()) return {};
  // "AUTO" works as well as "auto". The pinned address is cleared along with the mode, so none is
  // left behind.
  if (util::ascii_lower(value) == "auto") {
    state.gateway_mode = "auto";
    state.api_base_url.clear();
    return {};
  }
  // Checked before any field is set, so a refused address leaves the state as it was loaded.
  if (auto ok = check_gateway_address(value); !ok) return ok;
  state.gateway_mode = "manual";
  state.api_base_url = value;
  return {};
}

std::vector<std::string> send_candidates(PersistedAuthState& state) {
  std::vector<std::string> list;
  push_unique(list, resolve_live_api_base(state, false));
  // A pinned gateway stands alone. In automatic mode the built-in ones follow, so live = global
  // gives the list global, domestic.
  if (!is_manual_gateway_locked(state)) {
    push_unique(list, global_api_base_url());
    push_unique(list, cn_api_base_url());
  }
  return list;
}

std::vector<std::string> verify_candidates(PersistedAuthState& state) {
  std::vector<std::string> list;
  std::string live = resolve_live_api_base(state, false);
  if (is_manual_gateway_locked(state)) {
    push_unique(list, live);
    return list;
  }
  // The gateway that accepted the code request goes first, ahead of a live choice that may have
  // changed since. A blank value is dropped by push_unique.
  push_unique(list, state.pending_otp_gateway);
  push_unique(list, live);
  push_unique(list, global_api_base_url());
  push_unique(list, cn_api_base_url());
  return list;
}

}  // namespace

// Guards a load, renew and save sequence against another one in this process. It is recursive
// because get_managed_compute_credentials holds it while calling sync_account.
std::recursive_mutex& session_mutex() {
  static std::recursive_mutex m;
  return m;
}

// The fields shared by the verify, sync and refresh requests; callers add their own keys to the
// returned object.
util::Json device_body() {
  return util::Json{{"app_version", std::string(kAppVersion)},
                    {"device_fingerprint_hash", current_device_fingerprint_hash()},
                    {"device_name", current_device_name()},
                    {"platform", std::string(kPlatform)}};
}

// Status 200 with {"ok": false} is a refusal, while a missing "ok" or one that is not a boolean
// leaves the decision to the status.
bool reply_accepted(std::uint16_t status, const util::Json& body) {
  if (status >= 400) return false;
  if (body.is_object()) {
    auto it = body.find("ok");
    if (it != body.end() && it->is_boolean() && !it->get<bool>()) return false;
  }
  return true;
}

void apply_server_payload(PersistedAuthState& state, const util::Json& reply) {
  if (!reply.is_object()) return;
  auto session = reply.find("session");
  if (session == reply.end() || !session->is_object()) return;
  // Each token is replaced only if the reply carries it as a string, so a reply with just a new
  // access token keeps the stored refresh token.
  if (auto a = session->find("access_token"); a != session->end() && a->is_string()) state.access_token = *a;
  if (auto r = session->find("refresh_token"); r != session->end() && r->is_string()) state.refresh_token = *r;
}

std::expected<util::Json, std::string> send_otp(const std::string& email, const std::optional<std::string>& api_base_url) {
  PersistedAuthState state = load_persisted_state();
  if (auto ok = apply_gateway_preference(state, api_base_url); !ok) return std::unexpected(ok.error());
  std::vector<std::string> candidates = send_candidates(state);
  util::Json body{{"email", util::trim(email)}};
  std::optional<std::string> last_error;
  for (const auto& gateway : candidates) {
    auto reply = api_post_json(gateway, "/v1/auth/send-otp", body, std::nullopt);
    if (!reply) {
      last_error = reply.error().message;
      // A request that may have reached the service is not sent elsewhere:
      // that could mail a second code.
      if (!reply.error().request_not_sent) break;
      continue;
    }
    // An answer from a gateway, even a refusal, ends the search; the next candidate is only for
    // requests that were never sent.
    if (!reply_accepted(reply->status, reply->body)) {
      (void)save_persisted_state(state);
      return std::unexpected(reply_message(reply->body, "发送验证码失败"));
    }
    // verify_candidates reads this back to send the code to the same gateway.
    state.pending_otp_gateway = gateway;
    state.last_resolved_gateway = gateway;
    (void)save_persisted_state(state);
    return reply->body;
  }
  (void)save_persisted_state(state);
  // The general text appears only if no candidate was tried, since each failed request sets
  // last_error.
  return std::unexpected(last_error.value_or(kNoGateway));
}

std::expected<LocalAuthStatus, std::string> verify_otp(const std::string& email, const std::string& token,
                                                       const std::optional<std::string>& api_base_url) {
  PersistedAuthState state = load_persisted_state();
  if (auto ok = apply_gateway_preference(state, api_base_url); !ok) return std::unexpected(ok.error());
  std::vector<std::string> candidates = verify_candidates(state);
  util::Json body = device_body();
  body["email"] = util::trim(email);
  body["token"] = util::trim(token);
  std::optional<std::string> last_error;
  for (const auto& gateway : candidates) {
    auto reply = api_post_json(gateway, "/v1/auth/verify-otp", body, std::nullopt);
    if (!reply) {
      last_error = reply.error().message;
      // As in send_otp, a request that may have arrived is not repeated at another gateway.
      if (!reply.error().request_not_sent) break;
      continue;
    }
    // Returns without saving, so the stored pending gateway is still there for another attempt
    // with the code.
    if (!reply_accepted(reply->status, reply->body))
      return std::unexpected(reply_message(reply->body, "验证码校验失败"));
    state.token_gateway = gateway;
    state.last_resolved_gateway = gateway;
    state.pending_otp_gateway.clear();
    apply_server_payload(state, reply->body);
    // A failed save is an error here, unlike in send_otp, because the new tokens would otherwise
    // exist only in this copy.
    if (auto saved = save_persisted_state(state); !saved) return std::unexpected(saved.error());
    return build_local_status(state);
  }
  return std::unexpected(last_error.value_or(kNoGateway));
}

std::expected<LocalAuthStatus, std::string> sync_account() {
  std::lock_guard lock(session_mutex());
  PersistedAuthState state = load_persisted_state();
  // Without a session there is nothing to sync, but the gateway choice is still refreshed and
  // stored for the status.
  if (state.access_token.empty() && state.refresh_token.empty()) {
    (void)resolve_live_api_base(state, false);
    (void)save_persisted_state(state);
    return build_local_status(state);
  }
  std::string live = resolve_live_api_base(state, false);
  util::Json body = device_body();
  // Stays empty when there is no access token or it was answered with 401; both cases lead to the
  // refresh step below.
  std::optional<ApiReply> outcome;
  if (!state.access_token.empty()) {
    auto reply = api_post_json(live, "/v1/account/sync", body, state.access_token);
    // A transport failure ends the sync at once and does not fall through to the refresh, since it
    // says nothing about the token.
    if (!reply) return std::unexpected(reply.error().message);
    if (reply->status != 401) {
      state.token_gateway = live;
      outcome = std::move(*reply);
    }
  }
  if (!outcome) {
    if (state.refresh_token.empty()) return std::unexpected(kSessionGone);
    body["refresh_token"] = state.refresh_token;
    auto reply = api_post_json(live, "/v1/auth/refresh", body, std::nullopt);
    if (!reply) return std::unexpected(reply.error().message);
    // Only a 401 from a different gateway leads to a second try. token_gateway already names the
    // one asked then, so it is left unchanged.
    if (reply->status == 401 && !util::trim(state.token_gateway).empty() && state.token_gateway != live) {
      // The session may belong to the gateway that issued it.
      reply = api_post_json(state.token_gateway, "/v1/auth/refresh", body, std::nullopt);
      if (!reply) return std::unexpected(reply.error().message);
    } else if (reply->status < 400) {
      state.token_gateway = live;
    }
    outcome = std::move(*reply);
  }
  // Checks the sync or refresh reply, whichever was kept, before any token is taken from it. A
  // refusal returns without saving, so the file keeps the old session.
  if (!reply_accepted(outcome->status, outcome->body))
    return std::unexpected(reply_message(outcome->body, "同步账号状态失败"));
  apply_server_payload(state, outcome->body);
  if (auto saved = save_persisted_state(state); !saved) return std::unexpected(saved.error());
  return build_local_status(state);
}

}  // namespace auth
