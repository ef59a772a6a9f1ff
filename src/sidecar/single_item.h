// The import of one evidence file: the transcription runner writes its
// blocks into the file's run folder while it streams progress lines, the
// engine's `ingest` stores the run folder in the vault, and `extract` in
// rules mode refreshes the case's parties and timeline. Every step is
// announced through the item's progress emitter. Only the runner can be
// cancelled; ingest and extraction always run to their end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sidecar/batch_context.h"
#include "state/jobs.h"

namespace sidecar {

struct ItemCompleted {
  std::uint32_t pages = 0;  // the last total the runner reported, 1 when none
  std::uint64_t total_tokens = 0;
  std::uint32_t moderation_pages = 0;
  // The name of the stored document whose content the file repeats; the
  // vault then holds no new document for it.
  std::optional<std::string> duplicate_of;
};

struct ItemFailure {
  std::string code;  // the failure category, e.g. "NETWORK_ERROR", "INGEST_FAILED"
  std::string text;  // the engine's trimmed error output, or the start/wait message
  std::optional<std::string> detail;  // only for AUTH_OR_MODEL_ERROR and NETWORK_ERROR
};

struct ItemCancelled {};

using ItemOutcome = std::variant<ItemCompleted, ItemFailure, ItemCancelled>;

// The item's emitter: stage, event, page, total, elapsed_ms, total_tokens, message.
using ItemProgress = std::function<void(const std::string& stage, const std::string& event,
                                        std::optional<std::uint64_t> page, std::optional<std::uint64_t> total,
                                        std::optional<std::uint64_t> elapsed_ms,
                                        std::optional<std::uint64_t> total_tokens, const std::string& message)>;

struct SingleItemRequest {
  std::shared_ptr<state::JobControl> control;
  std::filesystem::path python;
  std::filesystem::path runner;  // the vision, office or media runner script
  std::filesystem::path vault_root;
  std::filesystem::path db_path;
  std::string case_id;
  std::filesystem::path source;
  std::string display_name;
  std::string stem;  // names the run folder
  std::optional<std::string> pages;
  bool replace = true;
  bool resume = true;
  ItemProvenanceMeta provenance;
  std::string runner_config;  // written unchanged to the runner's standard input
};

// Runs the three steps and answers the outcome; never fails otherwise. A
// file whose content the case already holds under another name is not
// stored again: it completes naming the stored document, without extraction.
// The keys of the runner configuration (util::secret_values) are masked in
// every message emitted and in the failure text.
// Command lines:
//   <python> <runner> --input <source> --output <run folder> --config-stdin
//            --event-stream [--sheets-json <file>] [--resume] [--pages <p>]
//   <python> -m core.cli --db <db> --vault-root <root> ingest --case-id <id>
//            --output-dir <run folder> --source-file <source> [--replace]
//            [--submitting-party ..] [--party-reason ..] [--material-role ..]
//            [--pinned-folder-key ..]
//   <python> -m core.cli --db <db> extract --case-id <id> --mode rules
// all in the data root with PYTHONUTF8=1 and PYTHONIOENCODING=utf-8.
ItemOutcome run_single_item(const SingleItemRequest& req, const ItemProgress& emit);

// The completion message of an item whose content the vault already held.
std::string duplicate_message(const std::string& display_name, const std::string& stored_name);

// The completion message. A failed extraction does not claim the timeline
// was brought up to date.
std::string completion_message(const std::string& display_name, std::uint32_t moderation_pages,
                               bool extraction_ok);

}  // namespace sidecar
