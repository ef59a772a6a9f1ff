/*
 * Stops the courtroom in widening steps, each function building on the one before, and returns the
 * session's final status even though other parts stop after it.
 */
#include "lib/court_stops.h"

namespace lib {

std::optional<court_audio::CourtLiveSessionStatus> stop_live_session(state::AppState& app) {
  if (app.court_live_session.broken()) return std::nullopt;
  // The temporary lock lasts until stop() has returned and ends with this statement, so the next
  // step starts with no lock held.
  return app.court_live_session.lock_ignoring_broken()->stop();
}

std::optional<court_audio::CourtLiveSessionStatus> stop_session_and_model_server(state::AppState& app) {
  auto status = stop_live_session(app);
  // This runs even when the session's lock was broken and the status is empty.
  if (!app.court_llama_server.broken()) app.court_llama_server.lock_ignoring_broken()->stop();
  return status;
}

void stop_courtroom_at_exit(state::AppState& app) {
  (void)stop_session_and_model_server(app);
  if (!app.court_env_guard.broken()) (void)app.court_env_guard.lock_ignoring_broken()->leave();
}

}  // namespace lib
