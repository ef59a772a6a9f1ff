// The courtroom environment guard: keeps the machine awake and the sound
// output muted while the lawyer works in the live court screen, and
// remembers what it changed so that leaving undoes exactly that.
//
// One guard per process, held by the application state under its own lock;
// every operation is called with that lock held and may run the system's
// programs (court_env/system.h) on the calling thread.
#pragma once

#include <optional>
#include <sys/types.h>

#include "proc_util/process.h"
#include "util/json.h"

namespace court_env {

// What the guard knows, as every guard operation answers it.
struct CourtEnvStatus {
  bool active = false;
  bool muted_by_guard = false;
  bool current_output_muted = false;
  std::optional<bool> prev_output_muted;
  bool sleep_prevented = false;

  bool operator==(const CourtEnvStatus&) const = default;
};

// The five keys in their order; an absent previous mute is null.
util::OrderedJson to_json(const CourtEnvStatus& s);

class CourtEnvironmentGuard {
 public:
  // Inactive: no keep-awake process, every flag false, no previous mute.
  CourtEnvironmentGuard() = default;
  CourtEnvironmentGuard(const CourtEnvironmentGuard&) = delete;
  CourtEnvironmentGuard& operator=(const CourtEnvironmentGuard&) = delete;
  // Runs leave(): no keep-awake process and no mute of ours outlives the guard.
  ~CourtEnvironmentGuard();

  // On the first entry records the output mute found, mutes it when
  // `auto_mute` asks and it is not muted, and starts the keep-awake process
  // when `prevent_sleep` asks; entering again while active only refreshes
  // the known mute. Never fails: a tool that fails leaves its flag false.
  CourtEnvStatus enter(bool auto_mute, bool prevent_sleep);

  // Ends and reaps the keep-awake process, restores the mute found before
  // the guard's first change when the guard changed it, and becomes
  // inactive. Does not read the system mute. Never fails.
  CourtEnvStatus leave();

  // Sets the output mute to `muted`, or toggles it when absent, recording
  // the mute found first so that leave() restores it. Works whether or not
  // the guard is active. Never fails.
  CourtEnvStatus set_speaker_muted(std::optional<bool> muted);

  // The stored flags; the system is not asked.
  CourtEnvStatus status() const;

  // The keep-awake process, while one is held.
  std::optional<pid_t> keep_awake_pid() const;

 private:
  std::optional<proc_util::Child> keep_awake_;
  bool active_ = false;
  bool muted_by_guard_ = false;
  bool current_output_muted_ = false;
  bool sleep_prevented_ = false;
  std::optional<bool> prev_output_muted_;
};

}  // namespace court_env
