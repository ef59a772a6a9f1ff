/*
 * Turns a finished meeting into a saved markdown record and a Word document in the case's archive
 * folder. The markdown is written first, then a free Word name is chosen, and the case, lawyer and
 * utterance data go as JSON to a Python engine's standard input. Each step returns early on
 * failure, so an error after the first save leaves the markdown on disk. Opening the document
 * comes last and cannot fail the call.
 */
#include "court_env/minutes.h"

#include <sys/stat.h>

#include "court_env/archive_target.h"
#include "court_env/file_names.h"
#include "court_env/records.h"
#include "court_env/system.h"
#include "db/case_summary.h"
#include "db/persons.h"
#include "proc_util/io.h"
#include "proc_util/python.h"
#include "sidecar/model_probe.h"
#include "util/text.h"

namespace court_env {

namespace {

namespace fs = std::filesystem;

// Bounds how much of the engine's error output goes into a message.
constexpr std::size_t kEngineErrorLimit = std::size_t{64} << 10;

// Follows links, and answers false for a folder or a path that cannot be looked at. It decides on
// the recording, the engine script and the finished document alike.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The lawyer as the minutes name them: the name, with the title after it
// unless the name already holds it.
std::string lawyer_text(const state::LawyerProfile& p) {
  const std::string name = util::trim(p.lawyer_name);
  const std::string title = util::trim(p.lawyer_title);
  // A name "A" with title "B" gives "A B", while "A B" with title "B" stays as it is. A title
  // without a name gives an empty text.
  if (name.empty() || title.empty() || p.lawyer_name.find(title) != std::string::npos) return name;
  return name + " " + title;
}

// The firm's address wins; without one the place is the firm's name followed by "会谈室", and with
// neither it is empty, so the suffix never stands alone.
std::string location_text(const state::LawyerProfile& p) {
  const std::string address = util::trim(p.law_firm_address);
  if (!address.empty()) return address;
  const std::string firm = util::trim(p.law_firm_cn);
  return firm.empty() ? "" : firm + "会谈室";
}

// Runs the engine's minutes mode; the document must exist afterwards.
std::expected<void, std::string> run_minutes_engine(state::AppState& app, const fs::path& script,
                                                    const fs::path& output, const std::string& input) {
  proc_util::Command cmd(app.python_path.string());
  cmd.args = {script.string(), "--meeting-minutes-stdin", "--output", output.string()};
  // Switches Python to UTF-8 mode. The JSON is sent with its Chinese text unescaped, and decoding
  // it must not depend on the locale the program was started in.
  cmd.env("PYTHONUTF8", "1");
  cmd.dir(app.vault_root);
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected("启动 Word 会谈笔录生成进程失败: " + child.error());
  auto done = proc_util::collect(*child, input);
  // A failed write to the engine is reported ahead of its exit status, because an engine that got
  // incomplete input may fail in ways that hide the cause.
  if (done && done->stdin_failure) return std::unexpected("传递会谈笔录内容失败: " + *done->stdin_failure);
  if (!done) return std::unexpected("等待 Word 会谈笔录生成失败: " + done.error());
  // A zero exit status alone is not enough: the document must also be there, or the caller would
  // answer with a path to nothing.
  if (done->status.success() && is_regular_file(output.string())) return {};
  // The tail is kept because Python prints the exception at the end of a traceback. Of 100 KiB the
  // last 64 are used; a character split by the cut is handled by the lossy conversion.
  std::string err = done->err.size() > kEngineErrorLimit ? done->err.substr(done->err.size() - kEngineErrorLimit) : done->err;
  return std::unexpected("生成 Word《会谈笔录》失败: " + util::trim(util::from_utf8_lossy(err)));
}

}  // namespace

util::OrderedJson to_json(const FinalizeMeetingMinutesResult& r) {
  return util::OrderedJson{{"md_path", r.md_path},
                           {"docx_path", r.docx_path},
                           {"wav_path", util::or_null(r.wav_path)},
                           {"target_dir", r.target_dir},
                           {"display_label", r.display_label},
                           {"opened_in_word", r.opened_in_word},
                           {"open_fallback_reason", util::or_null(r.open_fallback_reason)}};
}

std::expected<FinalizeMeetingMinutesResult, std::string> finalize_meeting_minutes(
    state::AppState& app, const MeetingMinutesRequest& req, const std::optional<std::string>& session_recording) {
  const fs::path db_path = app.get_db_path();
  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  // Points into `cases`, which must stay alive until the engine's input is built. An unknown case
  // is no error: it leaves the folders absent and uses the general name "案件会谈".
  const db::CaseSummary* found = nullptr;
  for (const auto& c : *cases)
    if (c.id == req.case_id) found = &c;
  db::CaseDirs dirs;
  if (found) dirs = {found->source_dir, found->filing_dir, found->local_mirror_dir};
  const auto target = resolve_meeting_archive_target(req.case_id, dirs, app.vault_root);

  auto record = upsert_court_record_markdown(target, req.md_file_stem, req.markdown_content, req.existing_md_path);
  if (!record) return std::unexpected(record.error());

  // A blank path in the request counts as none and falls back to the session's recording. A given
  // path that is not a regular file does not fall back; the minutes then simply have no recording.
  const bool given = req.recording_wav_path && !util::trim(*req.recording_wav_path).empty();
  const std::optional<std::string> recording = given ? req.recording_wav_path : session_recording;
  const bool has_recording = recording && is_regular_file(*recording);

  // This also creates the folder if needed, but only chooses the name; the engine writes the file.
  auto docx = make_unique_target_file_path(target, req.docx_file_stem, "docx");
  if (!docx) return std::unexpected(docx.error());
  const fs::path script = app.vault_root / "core" / "legal_docx.py";
  if (!is_regular_file(script.string())) return std::unexpected("未找到本地 Word 笔录排版引擎: " + script.string());

  const auto profile = app.get_settings().lawyer_profile;
  util::Json input{{"case_name", found ? found->name : "案件会谈"},
                   {"case_number", found ? found->case_number.value_or("") : ""},
                   {"started_at", req.started_at},
                   {"ended_at", req.ended_at},
                   {"duration_display", req.duration_display},
                   {"location", location_text(profile)},
                   {"lawyer_name", lawyer_text(profile)},
                   {"law_firm", util::trim(profile.law_firm_cn)},
                   {"client_names", db::list_case_client_names(db_path, req.case_id)},
                   {"audio_filename", has_recording ? fs::path(*recording).filename().string() : ""},
                   {"utterances", req.utterances}};
  std::string text;
  try {
    // Invalid UTF-8 in a name or utterance becomes the replacement character; the library's
    // default handler would throw and lose the whole document over one bad byte.
    text = input.dump(-1, ' ', false, util::Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("序列化会谈笔录数据失败: ") + e.what());
  }
  if (auto ran = run_minutes_engine(app, script, *docx, text); !ran) return std::unexpected(ran.error());

  FinalizeMeetingMinutesResult result{record->saved_path, util::from_utf8_lossy(docx->string()),
                                      has_recording ? recording : std::nullopt, target.target_dir,
                                      target.display_label, false, std::nullopt};
  // A failed open still counts as success, since the files exist: the reason goes into the result
  // and the document is shown in Finder instead. Without the request, the flag stays false and the
  // reason null.
  if (req.auto_open_word) {
    auto opened = open_file_in_default_app(docx->string());
    result.opened_in_word = opened.has_value();
    if (!opened) {
      result.open_fallback_reason = opened.error();
      (void)sidecar::reveal_in_finder(docx->string());
    }
  }
  return result;
}

}  // namespace court_env
