/*
 * Builds the default update settings: the key is fixed at build time, the paths are looked up on
 * each call, and the other fields keep their in-class defaults.
 */
#include "updater/config.h"

#include "auth/account_state.h"
#include "updater/target.h"

namespace updater {

std::string_view built_in_public_key_hex() { return TESSORIN_UPDATE_PUBKEY; }

UpdateConfig UpdateConfig::built_in() {
  UpdateConfig c;
  c.public_key_hex = std::string(built_in_public_key_hex());
  c.updates_dir = auth::ts_home_dir() / "updates";
  c.install_target = resolve_target_app_bundle();
  return c;
}

}  // namespace updater
