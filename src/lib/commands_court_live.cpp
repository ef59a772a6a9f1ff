// Live session commands: the microphone list, start and stop of a session,
// and the quick commands that act on a running one.
#include "court_audio/devices.h"
#include "court_audio/packet.h"
#include "court_audio/speech_access.h"
#include "court_env/archive_target.h"
#include "court_env/file_names.h"
#include "court_models/paths.h"
#include "db/case_switches.h"
#include "db/vault.h"
#include "lib/commands.h"
#include "lib/court_stops.h"
#include "util/text.h"

namespace lib {

namespace {

// Runs the commands around one live speech session, which the app keeps behind a lock. Starting
// checks the settings and the acoustic models, gathers everything into one request and hands it to
// the session; stopping goes through a helper that also deals with the model server. Pausing,
// status and speaker edits act on the session that is already there. A broken lock is tested
// before each locking: start, stop, pause and status then answer with this message, while the two
// speaker commands skip the call and still answer true.
constexpr const char* kSessionLockFailed = "实时语音会话锁获取失败";

// The recording of a meeting: a free "<stem>.mp3" in the case's meeting
// archive folder.
std::expected<std::filesystem::path, std::string> meeting_recording_path(state::AppState& app,
                                                                        const std::filesystem::path& db_path,
                                                                        const std::string& case_id,
                                                                        const std::optional<std::string>& stem) {
  // The folder is looked up per case with the fixed kind "meeting"; if that lookup fails, its
  // error goes back unchanged and no name is formed.
  auto target = court_env::resolve_case_archive_target(db_path, app.vault_root, case_id, std::string("meeting"));
  if (!target) return std::unexpected(target.error());
  // A missing stem and a blank one end up the same: "  " trims to "" and becomes the default name,
  // while " talk " becomes "talk".
  std::string name = stem ? util::trim(*stem) : std::string();
  if (name.empty()) name = "会谈录音";
  return court_env::make_unique_target_file_path(*target, name, "mp3");
}

// The local model server's endpoint; a broken lock means none.
std::optional<court_models::LlmEndpoint> local_endpoint(state::AppState& app, const state::VlmSettings& s) {
  // An empty result is not an error for the caller: the session request then simply carries no
  // endpoint.
  if (app.court_llama_server.broken()) return std::nullopt;
  auto server = app.court_llama_server.lock_ignoring_broken();
  // The guard lives until this function returns, so the server lock is held while the endpoint is
  // brought up and is free again before start_session locks the session.
  return server->ensure_running_endpoint(app.vault_root, s.court_enabled_confirmed, s.court_local_model_id,
                                         app.court_model_download->manifest());
}

Answer start_session(Call& c) {
  auto case_id = c.args.req<std::string>("caseId");
  auto mode = c.args.opt<std::string>("sessionMode");
  auto stem = c.args.opt<std::string>("recordWavStem");
  // Arguments are all read first and checked once here, so none of them may be used above this
  // line.
  if (!c.args.ok()) return std::unexpected(c.args.error());
  auto& app = c.app;
  auto s = app.get_settings();
  // These two checks come before the schema, recording and server work, so a refused start has
  // touched none of them.
  if (!s.court_enabled_confirmed) return std::unexpected("尚未在「设置 → 开庭模式」中确认启用本地模型。");
  if (!court_models::is_acoustic_ready(app.vault_root))
    return std::unexpected("本地实时语音与声纹引擎尚未下载完成，请前往「设置 → 开庭模式」一键下载。");
  const bool meeting = court_env::is_meeting_mode(mode);
  const auto db_path = app.get_db_path();
  (void)db::ensure_schema_once(db_path, app.vault_root);

  court_audio::LiveSessionRequest req;
  // Only a meeting gets a recording path. It is settled before the model server is asked for, so a
  // path error ends the command without bringing the server up.
  if (meeting) {
    auto path = meeting_recording_path(app, db_path, case_id, stem);
    if (!path) return std::unexpected(path.error());
    req.recording_path = *path;
  }
  req.endpoint = local_endpoint(app, s);
  req.handle = c.handle;
  req.host = app.capture_host;
  req.interpreter = app.python_path;
  req.data_root = app.vault_root;
  req.acoustic_dir = court_models::acoustic_dir(app.vault_root);
  req.db_path = db_path;
  req.case_id = case_id;
  // A blank device setting leaves device_name unset. Trimming serves the test only; the stored id
  // is passed on as it is.
  if (!util::trim(s.court_mic_device_id).empty()) req.device_name = s.court_mic_device_id;
  // Whatever is_meeting_mode does not accept, including a mode it rejects when none was given,
  // goes on as "court".
  req.session_mode = meeting ? "meeting" : "court";
  // A case without a recorded security level is treated as "local_only", the fallback for the
  // speech choice.
  req.speech = court_audio::speech_config_for_case(
      s, db::get_case_security_level_opt(db_path, case_id).value_or("local_only"));
  // The key in this settings copy is overwritten only now because speech_config_for_case has just
  // read it from there.
  court_audio::wipe(s.asr_api_key.data(), s.asr_api_key.size());

  if (app.court_live_session.broken()) return std::unexpected(kSessionLockFailed);
  // The lock guard is a temporary, held for the whole of start() and dropped at the end of this
  // statement, before the answer is built.
  auto result = app.court_live_session.lock_ignoring_broken()->start(req);
  // The request's own key has to last until start() has returned; it is wiped before the result is
  // examined, so a failed start passes through here too.
  if (req.speech.api_key) court_audio::wipe(req.speech.api_key->data(), req.speech.api_key->size());
  if (!result) return std::unexpected(result.error());
  return court_audio::to_json(*result);
}

Answer stop_session(Call& c) {
  if (c.app.court_live_session.broken()) return std::unexpected(kSessionLockFailed);
  // The helper's empty result is reported with the same message as a lock found broken beforehand.
  auto status = stop_session_and_model_server(c.app);
  if (!status) return std::unexpected(kSessionLockFailed);
  return court_audio::to_json(*status);
}

Answer set_mic_paused(Call& c) {
  auto paused = c.args.req<bool>("paused");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  if (c.app.court_live_session.broken()) return std::unexpected(kSessionLockFailed);
  return court_audio::to_json(c.app.court_live_session.lock_ignoring_broken()->set_mic_paused(paused));
}

Answer session_status(Call& c) {
  if (c.app.court_live_session.broken()) return std::unexpected(kSessionLockFailed);
  return court_audio::to_json(c.app.court_live_session.lock_ignoring_broken()->status());
}

Answer speaker_role(Call& c) {
  auto speaker = c.args.req<std::string>("speakerId");
  auto role = c.args.req<std::string>("roleCategory");
  auto label = c.args.req<std::string>("label");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  // True means the arguments were complete, not that a session took the change.
  if (!c.app.court_live_session.broken())
    c.app.court_live_session.lock_ignoring_broken()->notify_speaker_role(speaker, role, label);
  return true;
}

Answer reassign_utterance(Call& c) {
  auto utterance = c.args.req<std::string>("utteranceId");
  auto target = c.args.req<std::string>("targetSpeakerId");
  auto role = c.args.req<std::string>("roleCategory");
  auto label = c.args.req<std::string>("label");
  if (!c.args.ok()) return std::unexpected(c.args.error());
  if (!c.app.court_live_session.broken())
    c.app.court_live_session.lock_ignoring_broken()->reassign_utterance_speaker(utterance, target, role, label);
  return true;
}

}  // namespace

void register_court_live_commands(CommandTable& t) {
  // Asks the capture host directly and takes no session lock, so the list works whatever state the
  // session is in.
  t["list_court_input_devices"] = {Shape::Async, [](Call& c) -> Answer {
    return court_audio::to_json(court_audio::list_input_devices(*c.app.capture_host));
  }};
  t["start_court_live_session"] = {Shape::Async, start_session};
  t["stop_court_live_session"] = {Shape::Async, stop_session};
  t["set_court_mic_paused"] = {Shape::Quick, set_mic_paused};
  t["get_court_live_session_status"] = {Shape::Quick, session_status};
  t["set_court_live_speaker_role"] = {Shape::Quick, speaker_role};
  t["reassign_court_utterance_speaker"] = {Shape::Quick, reassign_utterance};
}

}  // namespace lib
