/*
 * Reads and changes the settings and model profiles held by the application state, answering with
 * their public view. A change returns either the new view or an error, and the handler converts it
 * to JSON. Only a general settings update does more: it then ensures the database schema and
 * applies the effects.
 */
#include "db/vault.h"
#include "lib/commands.h"
#include "lib/settings_effects.h"

namespace lib {

namespace {

Answer public_view(std::expected<state::PublicSettings, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return state::to_json(*r);
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t["get_settings"] = {Shape::Quick, [](Call& c) -> Answer { return state::to_json(c.app.public_settings()); }};

  t["update_settings"] = {Shape::Async, [](Call& c) -> Answer {
    auto payload = c.args.req<state::UpdateSettingsPayload>("payload");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    // The update goes first because the database path and vault root are read after it, so the
    // schema step uses what the update left in place. On an error, neither follow-up step runs.
    auto view = c.app.update_settings(payload);
    if (!view) return std::unexpected(view.error());
    // The full assurance, not the once-per-path guard; its result is ignored.
    (void)db::ensure_schema(c.app.get_db_path(), c.app.vault_root);
    // Without a handle the effects are skipped, but the update stands and the new view is still
    // returned.
    if (c.handle) apply_settings_effects(*c.handle, *view);
    return state::to_json(*view);
  }};

  t["upsert_model_profile"] = {Shape::Async, [](Call& c) -> Answer {
    auto payload = c.args.req<state::UpsertProfilePayload>("payload");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return public_view(c.app.upsert_model_profile(payload));
  }};
  t["select_model_profile"] = {Shape::Async, [](Call& c) -> Answer {
    auto id = c.args.req<std::string>("profileId");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return public_view(c.app.select_model_profile(id));
  }};
  t["delete_model_profile"] = {Shape::Async, [](Call& c) -> Answer {
    auto id = c.args.req<std::string>("profileId");
    if (!c.args.ok()) return std::unexpected(c.args.error());
    return public_view(c.app.delete_model_profile(id));
  }};
}

}  // namespace lib
