// The process-wide application state: created once at start-up, borrowed
// by every handler until the process ends.
//
// Every field that changes has a lock of its own; locks are taken one at a
// time and only for a copy or a short change, never while a file is written
// or a child runs. A lock left broken by a failed holder makes later takers
// throw util::BrokenLock, which the dispatcher turns into its failure message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "state/discover.h"
#include "state/endpoint.h"
#include "state/jobs.h"
#include "state/profiles.h"
#include "state/public_settings.h"
#include "state/settings.h"
#include "state/settings_update.h"
#include "state/slots.h"
#include "util/guarded.h"

namespace state {

class AppState {
 public:
  // A state on the given paths with the given settings (defaults when not
  // given); nothing is read or written.
  AppState(std::filesystem::path vault_root, std::filesystem::path db_path, std::filesystem::path python_path,
           VlmSettings settings = VlmSettings{});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Finds the data root, syncs the engine runtime copy, fixes the database
  // and interpreter paths and loads the settings file (defaults when it is
  // missing or unreadable). Never fails.
  static std::unique_ptr<AppState> discover();
  static std::unique_ptr<AppState> discover(const DiscoveryInputs& inputs);

  // The data root: at once the vault root passed to the engine, the engine
  // root and the working folder of every engine process. Never changes.
  const std::filesystem::path vault_root;

  // A copy of the current vault database path.
  std::filesystem::path get_db_path();
  void set_db_path(std::filesystem::path p);

  // The engine's interpreter (a path or a bare command name). Never changes.
  const std::filesystem::path python_path;

  // Job registry; job threads keep a reference to it.
  const std::shared_ptr<JobRegistry> jobs;
  std::shared_ptr<JobControl> register_job(const std::string& id) { return jobs->register_job(id); }
  bool cancel_job(const std::string& id) { return jobs->cancel_job(id); }

  // ---- Settings ----

  // A copy of the whole settings record.
  VlmSettings get_settings();

  // The settings file in the data root.
  std::filesystem::path settings_file_path() const { return vault_root / kSettingsFileName; }

  // Writes `settings` to the settings file now. Error: "保存配置失败: {}".
  std::expected<void, std::string> persist_settings(const VlmSettings& settings);

  // The front end's view of the settings and the three paths.
  PublicSettings public_settings();

  // Applies a partial update (a new `db_path` first, then the settings under
  // their lock), writes the settings file and answers the public view. A
  // `db_path` that is not an absolute path, is a "file:" URI, or names a
  // file that is not a vault (checked_db_path), or an endpoint address whose
  // host cannot be judged, fails the update before
  // anything changes. A failed write answers its message and
  // leaves the change in memory.
  std::expected<PublicSettings, std::string> update_settings(const UpdateSettingsPayload& payload);

  // Profile operations; each writes the settings file after a change and
  // answers the public view, or the operation's message (record unchanged),
  // or the write message (change kept in memory).
  std::expected<PublicSettings, std::string> upsert_model_profile(const UpsertProfilePayload& payload);
  std::expected<PublicSettings, std::string> select_model_profile(const std::string& profile_id);
  std::expected<PublicSettings, std::string> delete_model_profile(const std::string& profile_id);

  // The stored key of the first profile with that identifier; "" when none.
  std::string get_profile_api_key(const std::string& profile_id);

  // The endpoint for a model call of a case (state/endpoint.h); may ask the
  // account service, so it is never called with a lock held.
  std::expected<ResolvedEndpoint, std::string> resolve_endpoint(const std::string& security_level,
                                                                const std::string& purpose);

  // ---- Slots of other subsystems, each under its own lock ----
  util::Guarded<std::optional<McpHttpDaemon>> mcp_http_daemon;
  // Case identifiers whose party-rules refresh is running.
  util::Guarded<std::set<std::string>> party_upgrade_cases;
  util::Guarded<CourtEnvironmentGuard> court_env_guard;
  const std::shared_ptr<CourtModelDownloadControl> court_model_download;
  util::Guarded<CourtLlamaServer> court_llama_server;
  util::Guarded<CourtLiveSessionManager> court_live_session;
  // The audio capture layer of live sessions (court_audio::make_default_
  // capture_host); a test may replace it before any command runs.
  std::shared_ptr<court_audio::CaptureHost> capture_host;

 private:
  // The record and the number of the change that produced it.
  struct SettingsCell {
    VlmSettings record;
    std::uint64_t generation = 0;
  };
  struct Snapshot {
    VlmSettings record;
    std::uint64_t generation;
  };

  // Runs `change` on the record under the settings lock; on success takes a
  // numbered copy. The change's error leaves the record as it was.
  template <class F>
  std::expected<Snapshot, std::string> change_settings(F&& change);
  // Writes a copy unless a later one is already on disk, so the file always
  // ends with the latest change however the writers interleave.
  std::expected<void, std::string> persist_snapshot(const Snapshot& snap);
  std::expected<PublicSettings, std::string> commit(std::expected<Snapshot, std::string> snap);

  util::Guarded<std::filesystem::path> db_path_;
  util::Guarded<SettingsCell> settings_;
  std::mutex write_mutex_;  // serialises writes of the settings file
  std::uint64_t written_generation_ = 0;
};

}  // namespace state
