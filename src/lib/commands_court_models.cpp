// Local court model commands: the Ollama probe, the models' status, the
// download with its cancel, and the removal of the models folder.
#include "auth/account_state.h"
#include "auth/status.h"
#include "court_env/engine_probe.h"
#include "court_models/download.h"
#include "court_models/install.h"
#include "court_models/progress.h"
#include "court_models/status.h"
#include "lib/commands.h"
#include "lib/court_stops.h"
#include "state/known_hosts.h"

namespace lib {

namespace {

using court_models::CourtModelDownloadControl;
using court_models::DownloadClaim;

// Manages the local court models: probing the engine, reporting status, downloading, cancelling
// and removing. Download and removal both have to take the same claim on the shared download
// control, so they exclude each other and a second download. Cancelling needs no claim; it only
// sets a flag that the running download was given. This label goes out with the event that ends a
// cancelled download.
constexpr const char* kCancelledLabel = "已暂停下载（已下载进度已保存，可随时继续）";

// The downloading flag comes from the caller rather than from the control, since start_download
// knows the state better: true when another call holds the claim, false once its own has been let
// go.
Answer status_of(state::AppState& app, bool downloading) {
  auto s = app.get_settings();
  auto& control = *app.court_model_download;
  return court_models::inspect_court_models_status(control.manifest(), app.vault_root, s.court_enabled_confirmed,
                                                   s.court_local_model_id, downloading)
      .to_json();
}

// The account's gateway is the maker's domestic service.
bool account_uses_domestic_service() {
  // The address is searched as plain text, so a match anywhere in it counts, first for the domain
  // and then for each listed IP.
  const std::string base = auth::build_local_status(auth::load_persisted_state()).api_base_url;
  if (base.find(state::hosts::kMakerDomain) != std::string::npos) return true;
  for (auto ip : state::hosts::kMakerServerIpv4)
    if (base.find(ip) != std::string::npos) return true;
  return false;
}

bool prefer_domestic_mirror(const state::VlmSettings& s) {
  // Evaluated left to right: with the compliance lock on, the account state is not loaded at all.
  // Otherwise a domestic account or a Chinese interface is enough.
  return s.cn_compliance_lock || account_uses_domestic_service() || s.ui_lang == "zh";
}

void emit_stop_event(state::AppHandle& handle, const std::string& stage, const std::string& label,
                     std::optional<std::string> error) {
  // A stop event carries no progress, so its four numbers are 0; stage, label and the optional
  // error say what happened.
  court_models::emit_progress(handle, {stage, label, 0, 0, 0, 0, std::move(error)});
}

Answer start_download(state::AppState& app, state::AppHandle& handle) {
  auto s = app.get_settings();
  if (!s.court_enabled_confirmed) return std::unexpected("请先手动确认开启开庭模式本地模型");
  CourtModelDownloadControl& control = *app.court_model_download;
  // The claim must come before the flag is reset. The other way round, a refused second start
  // would clear a cancel meant for the download in progress.
  auto claim = DownloadClaim::take(control);
  // A start during a running download is not an error; it answers with the status, marked as
  // downloading.
  if (!claim) return status_of(app, true);
  control.cancel.store(false);
  auto result = court_models::download_and_install_court_models(control.manifest(), app.vault_root, true,
                                                                s.court_local_model_id, prefer_domestic_mirror(s),
                                                                control.cancel, handle);
  // Released before any event or answer goes out, so that a new start made in reply to them can
  // take the claim.
  claim.reset();
  if (result) return result->to_json();
  // A cancel arrives as an error with a fixed value. It is turned into an event and a normal
  // status answer, whereas other errors also fail the command.
  if (result.error() == court_models::kCancelled) {
    emit_stop_event(handle, "cancelled", kCancelledLabel, std::nullopt);
    return status_of(app, false);
  }
  emit_stop_event(handle, "error", result.error(), result.error());
  return std::unexpected(result.error());
}

// Holds the download claim while the folder is deleted, so that no download
// starts writing into a folder being removed.
Answer remove_models(state::AppState& app) {
  auto claim = DownloadClaim::take(*app.court_model_download);
  if (!claim) return std::unexpected("请先停止正在进行的下载任务后再清理本地模型");
  (void)stop_session_and_model_server(app);
  // Comes after the session and model server were told to stop, since both work from this folder's
  // models; the outcome of that stop is not looked at.
  auto removed = court_models::remove_all_court_models(app.vault_root);
  claim.reset();
  if (!removed) return std::unexpected(removed.error());
  return status_of(app, false);
}

}  // namespace

void register_court_model_commands(CommandTable& t) {
  t["probe_court_local_engine"] = {Shape::Async, [](Call& c) -> Answer {
    auto s = c.app.get_settings();
    auto port = c.app.court_model_download->manifest().ollama_port;
    return court_env::probe_local_court_engine_readonly(s.court_enabled_confirmed, s.court_local_model_id, port)
        .to_json();
  }};
  t["get_court_models_status"] = {Shape::Async, [](Call& c) -> Answer {
    return status_of(c.app, c.app.court_model_download->downloading.load());
  }};
  // The handle is dereferenced here, so this command must be called with one.
  t["start_court_models_download"] = {Shape::Async,
                                      [](Call& c) -> Answer { return start_download(c.app, *c.handle); }};
  t["remove_court_local_models"] = {Shape::Async, [](Call& c) -> Answer { return remove_models(c.app); }};
  // Answers true whether or not a download is running; the end of the download is reported by the
  // start command itself.
  t["cancel_court_models_download"] = {Shape::Quick, [](Call& c) -> Answer {
    c.app.court_model_download->cancel.store(true);
    return true;
  }};
}

}  // namespace lib
