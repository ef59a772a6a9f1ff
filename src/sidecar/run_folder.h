// Run folders of the transcription runners: one folder per case under
// "runs" beside the vault database, one subfolder per imported file.
#pragma once

#include <filesystem>
#include <string>

namespace sidecar {

// <folder of the database, or the data root when it has none>/runs/<case>.
// A case identifier that could leave the runs folder ("", ".", "..", or one
// holding "/") is replaced by a digest of itself.
std::filesystem::path case_runs_folder(const std::filesystem::path& db_path, const std::filesystem::path& vault_root,
                                       const std::string& case_id);

// The run folder of `source` with the given stem inside `runs`:
// - runs/<stem> when it holds a finished transcription (blocks.jsonl) of
//   this same file, as named by its qa_report.json;
// - runs/<stem> when it holds no finished transcription and is missing,
//   empty, or recorded (qa_report.json, written when a runner starts) for
//   this same file, so an interrupted run is resumed only for its own input;
// - otherwise runs/<stem>_<first 8 hex digits of the file's SHA-256> (of a
//   random identifier when the file cannot be hashed).
// Paths are compared in canonical form where they resolve. A stem of "",
// "." or ".." (or holding "/") is taken as "evidence". Nothing is created.
std::filesystem::path choose_run_folder(const std::filesystem::path& runs, const std::string& stem,
                                        const std::filesystem::path& source);

}  // namespace sidecar
