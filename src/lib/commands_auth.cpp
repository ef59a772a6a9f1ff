// Account commands: status, gateway setting, logout, one-time-code login and
// account sync.
#include "auth/login.h"
#include "auth/status.h"
#include "lib/commands.h"

namespace lib {
namespace {

// Setting the gateway, logging out, verifying a code and syncing all answer through here, so on
// success they give the same status object as "get_auth_status".
Answer status_answer(const std::expected<auth::LocalAuthStatus, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return r->to_json();
}

}  // namespace

void register_auth_commands(CommandTable& t) {
  // Builds the status from the persisted state, loaded afresh on each call; this handler has no
  // failure branch.
  t["get_auth_status"] = {Shape::Quick, [](Call&) -> Answer {
    return auth::build_local_status(auth::load_persisted_state()).to_json();
  }};
  t["auth_set_api_base_url"] = {Shape::Quick, [](Call& c) -> Answer {
    auto url = c.args.req<std::string>("url");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return status_answer(auth::set_api_base_url(url));
  }};
  t["auth_logout"] = {Shape::Quick, [](Call&) -> Answer { return status_answer(auth::logout()); }};

  t["auth_send_otp"] = {Shape::Async, [](Call& c) -> Answer {
    auto email = c.args.req<std::string>("email");
    // May be absent, and is then handed on as absent, leaving the choice of gateway to the login
    // code.
    auto base = c.args.opt<std::string>("apiBaseUrl");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    auto r = auth::send_otp(email, base);
    if (!r) return std::unexpected(r.error());
    // Goes through text to turn the reply into ordered JSON, which keeps the keys in the order the
    // dump wrote them.
    return util::OrderedJson::parse(util::dump_compact(*r));
  }};
  t["auth_verify_otp"] = {Shape::Async, [](Call& c) -> Answer {
    auto email = c.args.req<std::string>("email");
    auto token = c.args.req<std::string>("token");
    auto base = c.args.opt<std::string>("apiBaseUrl");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return status_answer(auth::verify_otp(email, token, base));
  }};
  t["auth_sync_account"] = {Shape::Async, [](Call&) -> Answer { return status_answer(auth::sync_account()); }};
}

}  // namespace lib
