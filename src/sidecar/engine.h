// Running the document engine: the streaming stage runner, the one-shot
// JSON call and the reduction of an engine error to one user message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/jobs.h"
#include "util/json.h"

namespace sidecar {

// The error text of a run that was cancelled.
inline constexpr const char* kCancelled = "CANCELLED";
// Start of the error when a thread of an analysis job cannot be started.
inline constexpr const char* kAnalysisThreadFailure = "无法启动分析任务线程: ";

// Called on the job's thread for each JSON line of a stage: stage name
// ("running"), done, total, total_tokens and the message.
using StageProgress = std::function<void(const std::string& stage, std::optional<std::uint64_t> done,
                                         std::optional<std::uint64_t> total,
                                         std::optional<std::uint64_t> total_tokens, std::string message)>;

// Runs `core.cli <subcommand> --case-id .. --mode .. --event-stream` as the
// job's current child, relaying each JSON line of its output to `progress`.
// Returns nothing on success, "CANCELLED" when the job was cancelled, else
// the engine's trimmed error output (or a message naming the exit code).
// A line longer than 16 MiB, or a reader thread that cannot be started,
// kills and reaps the engine and fails the stage with its own message.
std::expected<void, std::string> run_cli_stage(const std::shared_ptr<state::JobControl>& control,
                                               const std::filesystem::path& python,
                                               const std::filesystem::path& vault_root,
                                               const std::filesystem::path& db_path,
                                               const std::string& subcommand, const std::string& case_id,
                                               const std::string& mode, const std::optional<std::string>& config,
                                               const StageProgress& progress);

// Takes the job's child out of its slot, kills it and waits for its end.
void kill_and_reap(state::JobControl& control);

// Runs `core.cli <subcommand> <extra_args...> --config-stdin` with `payload`
// on standard input and returns the one JSON value it prints. Every failure
// is one text beginning with `prefix`, with the payload's keys masked
// (util::secret_values) in whatever the engine wrote.
std::expected<util::Json, std::string> run_deliverable_cli_json(state::AppState& app, const std::string& subcommand,
                                                                const std::vector<std::string>& extra_args,
                                                                const util::Json& payload,
                                                                const std::string& prefix);

// Reduces an engine's error output to "<prefix>: <last meaningful line>".
std::string format_clean_python_error(const std::string& prefix, const std::string& error_output);

// The standard-error text of a stage: all of it as UTF-8, or empty text
// when it is not valid UTF-8.
std::string stage_error_text(const std::string& raw);

}  // namespace sidecar
