/*
 * Keeps the settings record and the database path behind separate locks and turns each settings
 * change into a numbered copy that goes to disk. A changing operation passes through
 * change_settings, which edits the record and takes the copy, then commit, which writes it through
 * persist_snapshot and answers the public view. The settings lock is released before the write
 * lock is taken, so readers do not wait for the disk. The generation number restores the order
 * that this gap between the two locks would otherwise lose.
 */
#include "state/app_state.h"

#include <algorithm>

#include "court_audio/host_choice.h"
#include "util/secret_mask.h"

namespace state {

namespace {

// Diagnostics remove these keys by value wherever they turn up.
void hold_keys(const VlmSettings& s) {
  util::hold_secret(s.api_key);
  util::hold_secret(s.asr_api_key);
  for (const auto& p : s.profiles) util::hold_secret(p.api_key);
}

}  // namespace

AppState::AppState(std::filesystem::path root, std::filesystem::path db_path, std::filesystem::path python,
                   VlmSettings settings)
    : vault_root(std::move(root)),
      python_path(std::move(python)),
      jobs(std::make_shared<JobRegistry>()),
      court_model_download(std::make_shared<CourtModelDownloadControl>()),
      capture_host(court_audio::make_default_capture_host()),
      db_path_(std::move(db_path)),
      settings_(SettingsCell{std::move(settings), 0}) {
  // Keys loaded from the settings file are registered here; keys that arrive later are registered
  // in change_settings.
  hold_keys(settings_.lock()->record);
}

std::unique_ptr<AppState> AppState::discover() { return discover(DiscoveryInputs::from_process()); }

std::unique_ptr<AppState> AppState::discover(const DiscoveryInputs& inputs) {
  DiscoveredPaths paths = discover_paths(inputs);
  // The file path is built before the next statement moves vault_root away.
  auto loaded = load_vlm_from_secret_file(paths.vault_root / kSettingsFileName);
  return std::make_unique<AppState>(std::move(paths.vault_root), std::move(paths.db_path),
                                    std::move(paths.python_path), loaded ? std::move(*loaded) : VlmSettings{});
}

std::filesystem::path AppState::get_db_path() { return db_path_.get(); }

void AppState::set_db_path(std::filesystem::path p) { *db_path_.lock() = std::move(p); }

VlmSettings AppState::get_settings() { return settings_.lock()->record; }

std::expected<void, std::string> AppState::persist_settings(const VlmSettings& settings) {
  std::lock_guard<std::mutex> l(write_mutex_);
  return write_settings_file(settings_file_path(), settings);
}

// The two copies are taken under separate locks, one after the other, so a change made in between
// can show in one and not in the other.
PublicSettings AppState::public_settings() {
  VlmSettings copy = get_settings();
  std::filesystem::path db = get_db_path();
  return make_public_settings(copy, vault_root, db, python_path);
}

// `change` edits the live record and nothing is rolled back, so it must leave the record untouched
// when it returns an error. The number rises under the same lock as the edit, so a higher
// generation contains every earlier change.
template <class F>
std::expected<AppState::Snapshot, std::string> AppState::change_settings(F&& change) {
  auto cell = settings_.lock();
  std::expected<void, std::string> r = change(cell->record);
  if (!r) return std::unexpected(r.error());
  hold_keys(cell->record);
  cell->generation += 1;
  return Snapshot{cell->record, cell->generation};
}

// Two changes may reach this point in reverse order. If generation 2 is written first, generation
// 1 then finds 1 <= 2 and reports success without writing, since copy 2 already includes its
// change. A failed write leaves written_generation_ alone, so the same or a later copy can still
// be written.
std::expected<void, std::string> AppState::persist_snapshot(const Snapshot& snap) {
  std::lock_guard<std::mutex> l(write_mutex_);
  if (snap.generation <= written_generation_) return {};  // a later copy is already on disk
  auto r = write_settings_file(settings_file_path(), snap.record);
  if (r) written_generation_ = snap.generation;
  return r;
}

std::expected<PublicSettings, std::string> AppState::commit(std::expected<Snapshot, std::string> snap) {
  if (!snap) return std::unexpected(snap.error());
  if (auto w = persist_snapshot(*snap); !w) return std::unexpected(w.error());
  return public_settings();
}

std::expected<PublicSettings, std::string> AppState::update_settings(const UpdateSettingsPayload& payload) {
  if (auto ok = checked_endpoint_addresses(payload); !ok) return std::unexpected(ok.error());
  auto db = checked_db_path(payload);
  if (!db) return std::unexpected(db.error());
  // `*db` is the optional path and `**db` the path itself; without a new path the current one
  // stays. Both checks come before this line, so a rejected payload changes nothing.
  if (*db) set_db_path(**db);
  return commit(change_settings([&](VlmSettings& s) -> std::expected<void, std::string> {
    apply_settings_update(s, payload);
    return {};
  }));
}

std::expected<PublicSettings, std::string> AppState::upsert_model_profile(const UpsertProfilePayload& payload) {
  auto checked = validate_upsert(payload);  // before the lock
  if (!checked) return std::unexpected(checked.error());
  return commit(change_settings([&](VlmSettings& s) -> std::expected<void, std::string> {
    apply_upsert(s, *checked);
    return {};
  }));
}

std::expected<PublicSettings, std::string> AppState::select_model_profile(const std::string& profile_id) {
  return commit(change_settings([&](VlmSettings& s) { return select_profile(s, profile_id); }));
}

std::expected<PublicSettings, std::string> AppState::delete_model_profile(const std::string& profile_id) {
  return commit(change_settings([&](VlmSettings& s) { return delete_profile(s, profile_id); }));
}

// The key is copied into the return value while the lock is still held, so no reference into the
// record escapes.
std::string AppState::get_profile_api_key(const std::string& profile_id) {
  auto cell = settings_.lock();
  const auto& list = cell->record.profiles;
  auto it = std::find_if(list.begin(), list.end(), [&](const ModelProfile& p) { return p.id == profile_id; });
  return it == list.end() ? std::string() : it->api_key;
}

}  // namespace state
