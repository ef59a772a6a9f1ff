/*
 * Holds the output mute and the keep-awake child between entering and leaving the court screen.
 * Each change is noted only after the system call succeeded, and leave() works from those notes:
 * the mute found earlier, whether the guard set the mute, and the child it owns. Each operation
 * answers with a snapshot of the same fields.
 */
#include "court_env/guard.h"

#include "court_env/system.h"

namespace court_env {

util::OrderedJson to_json(const CourtEnvStatus& s) {
  util::OrderedJson j;
  j["active"] = s.active;
  j["muted_by_guard"] = s.muted_by_guard;
  j["current_output_muted"] = s.current_output_muted;
  j["prev_output_muted"] = util::or_null(s.prev_output_muted);
  j["sleep_prevented"] = s.sleep_prevented;
  return j;
}

CourtEnvironmentGuard::~CourtEnvironmentGuard() {
  try {
    (void)leave();
  } catch (...) {
    // Nothing may leave a destructor; the keep-awake child still ends with
    // the program.
  }
}

CourtEnvStatus CourtEnvironmentGuard::enter(bool auto_mute, bool prevent_sleep) {
  const std::optional<bool> reading = get_system_output_muted();
  if (active_) {
    if (reading) current_output_muted_ = *reading;
    return status();
  }
  // The reading must be stored before the mute below, since it is the value leave() goes back to.
  // An unknown mute stays empty here but is treated as unmuted.
  prev_output_muted_ = reading;
  current_output_muted_ = reading.value_or(false);
  // An output found muted is left alone, so leave() will not unmute it.
  if (auto_mute && !current_output_muted_ && set_system_output_muted(true)) {
    muted_by_guard_ = true;
    current_output_muted_ = true;
  }
  if (prevent_sleep) {
    if (auto child = start_keep_awake()) {
      keep_awake_.emplace(std::move(*child));
      sleep_prevented_ = true;
    }
  }
  active_ = true;
  return status();
}

CourtEnvStatus CourtEnvironmentGuard::leave() {
  if (keep_awake_) {
    stop_keep_awake(*keep_awake_);
    keep_awake_.reset();
  }
  sleep_prevented_ = false;
  if (muted_by_guard_) {
    // An unknown earlier mute restores to unmuted, the same assumption enter() makes. This has to
    // run before prev_output_muted_ is cleared.
    const bool restore = prev_output_muted_.value_or(false);
    (void)set_system_output_muted(restore);
    current_output_muted_ = restore;
    muted_by_guard_ = false;
  }
  prev_output_muted_.reset();
  active_ = false;
  return status();
}

CourtEnvStatus CourtEnvironmentGuard::set_speaker_muted(std::optional<bool> muted) {
  bool known = get_system_output_muted().value_or(current_output_muted_);
  // Only the first change records the earlier mute. Toggling twice from unmuted sets true, then
  // false, while the recorded value stays false.
  if (!prev_output_muted_) prev_output_muted_ = known;
  const bool target = muted.value_or(!known);
  if (set_system_output_muted(target)) {
    muted_by_guard_ = true;
    known = target;
  }
  current_output_muted_ = known;
  return status();
}

CourtEnvStatus CourtEnvironmentGuard::status() const {
  return {active_, muted_by_guard_, current_output_muted_, prev_output_muted_, sleep_prevented_};
}

std::optional<pid_t> CourtEnvironmentGuard::keep_awake_pid() const {
  if (!keep_awake_) return std::nullopt;
  return keep_awake_->pid();
}

}  // namespace court_env
