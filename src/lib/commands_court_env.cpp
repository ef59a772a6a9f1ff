// Courtroom environment and record commands: the environment guard, the
// archive target preview, and the saving and removal of session records.
#include "court_env/archive_target.h"
#include "court_env/guard.h"
#include "court_env/hotwords.h"
#include "court_env/minutes.h"
#include "court_env/records.h"
#include "db/case_switches.h"
#include "db/vault.h"
#include "lib/commands.h"
#include "lib/court_stops.h"
#include "util/text.h"

namespace lib {

namespace {

constexpr const char* kGuardLockFailed = "开庭环境锁获取失败";

// Runs `op` on the guard under its lock; a broken lock answers the message
// and changes nothing.
template <class Op>
Answer with_guard(state::AppState& app, Op&& op) {
  // Has to come before the lock is taken, because the next call takes it without regard to its
  // being broken.
  if (app.court_env_guard.broken()) return std::unexpected(kGuardLockFailed);
  auto guard = app.court_env_guard.lock_ignoring_broken();
  // The lock is held until the function returns, so the result of `op` is also turned into JSON
  // under it. Keep `op` short, as other users of the guard wait meanwhile.
  return court_env::to_json(op(*guard));
}

Answer enter_env(Call& c) {
  auto mode = c.args.opt<std::string>("sessionMode");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // The settings are read before the guard is locked, which keeps that lock to the enter call
  // alone.
  const auto s = c.app.get_settings();
  // A meeting never mutes the output.
  const bool auto_mute = s.court_auto_mute && !court_env::is_meeting_mode(mode);
  // With muting on in the settings, a meeting still passes false here, and another mode passes
  // true. The sleep setting is passed on unchanged in both.
  return with_guard(c.app, [&](court_env::CourtEnvironmentGuard& g) { return g.enter(auto_mute, s.court_prevent_sleep); });
}

// One lock at a time: the session, the model server, then the guard.
Answer leave_env(Call& c) {
  (void)stop_session_and_model_server(c.app);
  // The result of stopping is dropped above, so the guard is left whether or not there was a
  // session to stop.
  return with_guard(c.app, [](court_env::CourtEnvironmentGuard& g) { return g.leave(); });
}

Answer set_speaker_muted(Call& c) {
  // An absent value is no error; it reaches the guard as absent, which decides what that means.
  auto muted = c.args.opt<bool>("muted");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  return with_guard(c.app, [&](court_env::CourtEnvironmentGuard& g) { return g.set_speaker_muted(muted); });
}

Answer preview_archive_target(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto mode = c.args.opt<std::string>("sessionMode");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // save_transcript resolves its target with the same call and arguments, so the preview shows
  // where a save for this case and mode would go. Change the two together.
  auto target = court_env::resolve_case_archive_target(c.app.get_db_path(), c.app.vault_root, case_id, mode);
  if (!target) return std::unexpected(target.error());
  return court_env::to_json(*target);
}

Answer save_transcript(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto stem = c.args.req<std::string>("fileStem");
  auto markdown = c.args.req<std::string>("markdownContent");
  auto existing = c.args.opt<std::string>("existingPath");
  auto mode = c.args.opt<std::string>("sessionMode");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto target = court_env::resolve_case_archive_target(c.app.get_db_path(), c.app.vault_root, case_id, mode);
  if (!target) return std::unexpected(target.error());
  // The target is resolved again on each save and not taken from the front end; only the stem, the
  // text and an optional earlier path come from the arguments.
  auto saved = court_env::upsert_court_record_markdown(*target, stem, markdown, existing);
  if (!saved) return std::unexpected(saved.error());
  return court_env::to_json(*saved);
}

Answer delete_transcript(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto saved_path = c.args.req<std::string>("savedPath");
  auto recording = c.args.opt<std::string>("recordingWavPath");
  auto mode = c.args.opt<std::string>("sessionMode");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // A blank path counts as no recording, which matters twice: for stopping the session and for the
  // list of files to delete.
  const bool has_recording = recording && !util::trim(*recording).empty();
  // The recording is finished and closed before it is deleted.
  if (court_env::is_meeting_mode(mode) || has_recording) (void)stop_live_session(c.app);
  // The mode takes part in finding the target, and the deletions below are given that target's
  // directory, so it should be the mode the record was saved with.
  auto target = court_env::resolve_case_archive_target(c.app.get_db_path(), c.app.vault_root, case_id, mode);
  if (!target) return std::unexpected(target.error());
  bool deleted = false;
  // Pointers avoid copying the paths, and null stands for a missing recording; `recording` is
  // dereferenced only when it holds text. The transcript goes first.
  for (const std::string* path : {&saved_path, has_recording ? &*recording : nullptr}) {
    if (path == nullptr || util::trim(*path).empty()) continue;
    auto r = court_env::delete_session_draft_file(target->target_dir, *path);
    // The first failure ends the loop with its message; a transcript already deleted by then stays
    // deleted.
    if (!r) return std::unexpected(r.error());
    // True once at least one file was removed: false for the transcript and true for the recording
    // gives true. The deletion has already run by this line, so the short-circuit skips nothing.
    deleted = deleted || *r;
  }
  return deleted;
}

Answer get_hotwords(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // There is no failure branch for the extraction; whatever it returns is turned into the answer.
  return court_env::to_json(court_env::extract_case_hotwords_via_python(c.app, c.app.get_db_path(), case_id));
}

// Stores the list, offers it to a running session, then answers the summary.
Answer update_hotwords(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto words = c.args.req<std::vector<std::string>>("customHotwords");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  const auto db_path = c.app.get_db_path();
  if (auto ok = db::ensure_schema_once(db_path, c.app.vault_root); !ok) return std::unexpected(ok.error());
  auto stored = db::set_case_custom_hotwords(db_path, case_id, words);
  if (!stored) return std::unexpected(stored.error());
  // Sends the list that the store returned and not the raw argument, so the running session and
  // the database work with the same words.
  court_env::push_hotwords_to_live_session(c.app, *stored);
  // Runs after the store, so the extraction starts with the new list already in the database.
  return court_env::to_json(court_env::extract_case_hotwords_via_python(c.app, db_path, case_id));
}

// Stops the session and the model server, then writes the minutes; without
// a recording among the arguments the stopped session's is used.
Answer finalize_minutes(Call& c) {
  court_env::MeetingMinutesRequest req;
  req.case_id = c.args.req<std::string>("caseId");
  req.md_file_stem = c.args.req<std::string>("mdFileStem");
  req.docx_file_stem = c.args.req<std::string>("docxFileStem");
  req.markdown_content = c.args.req<std::string>("markdownContent");
  req.existing_md_path = c.args.opt<std::string>("existingMdPath");
  req.recording_wav_path = c.args.opt<std::string>("recordingWavPath");
  req.started_at = c.args.req<std::string>("startedAt");
  req.ended_at = c.args.req<std::string>("endedAt");
  req.duration_display = c.args.req<std::string>("durationDisplay");
  req.utterances = c.args.req_present("utterances");
  auto auto_open = c.args.opt<bool>("autoOpenWord");
  // Checked before anything is stopped, so a call with a bad argument leaves the live session
  // running.
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // Leaving the argument out means true; the front end must send false to keep the document from
  // being opened.
  req.auto_open_word = auto_open.value_or(true);
  // The session has to stop before the minutes are written, because its recording path is only
  // known from this result. The path travels as an argument of its own and leaves the one in `req`
  // as the caller gave it; without a result an empty value is passed.
  auto stopped = stop_session_and_model_server(c.app);
  auto result = court_env::finalize_meeting_minutes(
      c.app, req, stopped ? stopped->recording_wav_path : std::optional<std::string>());
  if (!result) return std::unexpected(result.error());
  return court_env::to_json(*result);
}

}  // namespace

// Reading the guard's status is the one Quick entry here; the commands that change the environment
// or work on records and hotwords are Async.
void register_court_env_commands(CommandTable& t) {
  t["enter_courtroom_env"] = {Shape::Async, enter_env};
  t["leave_courtroom_env"] = {Shape::Async, leave_env};
  t["set_courtroom_speaker_muted"] = {Shape::Async, set_speaker_muted};
  t["get_courtroom_env_status"] = {Shape::Quick, [](Call& c) -> Answer {
    return with_guard(c.app, [](court_env::CourtEnvironmentGuard& g) { return g.status(); });
  }};
  t["preview_court_archive_target"] = {Shape::Async, preview_archive_target};
  t["save_court_session_transcript"] = {Shape::Async, save_transcript};
  t["delete_court_session_transcript"] = {Shape::Async, delete_transcript};
  t["finalize_meeting_minutes_docx"] = {Shape::Async, finalize_minutes};
  t["get_case_hotwords"] = {Shape::Async, get_hotwords};
  t["update_case_custom_hotwords"] = {Shape::Async, update_hotwords};
}

}  // namespace lib
