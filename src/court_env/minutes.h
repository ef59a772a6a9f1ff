// The meeting minutes document: the meeting's Markdown record saved once
// more, the "会谈笔录" DOCX written by the engine beside it, then opened in
// the default application or shown in the file manager.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "util/json.h"

namespace court_env {

struct MeetingMinutesRequest {
  std::string case_id;
  std::string md_file_stem;
  std::string docx_file_stem;
  std::string markdown_content;
  std::optional<std::string> existing_md_path;
  std::optional<std::string> recording_wav_path;
  std::string started_at;
  std::string ended_at;
  std::string duration_display;
  util::Json utterances;       // handed to the engine unchanged
  bool auto_open_word = true;  // absent or null: true
};

struct FinalizeMeetingMinutesResult {
  std::string md_path;
  std::string docx_path;
  std::optional<std::string> wav_path;
  std::string target_dir;
  std::string display_label;
  bool opened_in_word = false;
  std::optional<std::string> open_fallback_reason;
};

// The seven keys in their order.
util::OrderedJson to_json(const FinalizeMeetingMinutesResult& r);

// The whole finalisation after the session and model server are stopped;
// `session_recording` is the stopped session's recording path, if any.
// What was done before a failure stays done (the record is saved before
// the engine runs).
std::expected<FinalizeMeetingMinutesResult, std::string> finalize_meeting_minutes(
    state::AppState& app, const MeetingMinutesRequest& req, const std::optional<std::string>& session_recording);

}  // namespace court_env
