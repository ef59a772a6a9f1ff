// One-time-code login, account check and session renewal with the online
// service. Everything here blocks on the network; callers run it on the
// blocking pool.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "auth/account_state.h"
#include "auth/status.h"
#include "util/json.h"

namespace auth {

// Asks the service to mail a code. `api_base_url` (the front end's gateway
// preference: "auto", an address, or nothing) is applied to the stored state
// first; an unsafe address is refused before anything is sent or saved.
// Answers the service's reply body as is, or a message.
std::expected<util::Json, std::string> send_otp(const std::string& email, const std::optional<std::string>& api_base_url);

// Submits the code; answers the status of the new session, or a message.
// Nothing is saved unless the login succeeds.
std::expected<LocalAuthStatus, std::string> verify_otp(const std::string& email, const std::string& token,
                                                       const std::optional<std::string>& api_base_url);

// Checks the session with the service and renews it with the refresh token
// when the access token is missing or refused; answers the status after it,
// or a message. A refusal never clears the stored tokens. Renewals are
// serialised within the process (see session_mutex).
std::expected<LocalAuthStatus, std::string> sync_account();

// Copies the session tokens of a reply (`session.access_token`,
// `session.refresh_token`, each only when a string) into the state.
void apply_server_payload(PersistedAuthState& state, const util::Json& reply);

// The device fields every verification, renewal and account check sends.
util::Json device_body();

// True when the reply is accepted: status below 400 and `ok` not false.
bool reply_accepted(std::uint16_t status, const util::Json& body);

// Held around a session renewal, so that two callers never spend the same
// refresh token at once (a replayed refresh can end the session).
std::recursive_mutex& session_mutex();

}  // namespace auth
