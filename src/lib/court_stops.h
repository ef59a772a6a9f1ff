// Stopping the courtroom's parts, one lock at a time and never nested: the
// live session, then the local model server, then the environment guard.
// A broken lock skips its step.
#pragma once

#include <optional>

#include "court_audio/session_manager.h"
#include "state/app_state.h"

namespace lib {

// Stops the live session; its final status, or none when the lock is broken.
std::optional<court_audio::CourtLiveSessionStatus> stop_live_session(state::AppState& app);
// The same, then the local model server.
std::optional<court_audio::CourtLiveSessionStatus> stop_session_and_model_server(state::AppState& app);
// At exit: the session, the model server, then the guard leaves (restoring
// the output mute and ending the keep-awake child).
void stop_courtroom_at_exit(state::AppState& app);

}  // namespace lib
