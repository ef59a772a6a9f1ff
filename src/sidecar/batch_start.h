// The start of a batch import job: checks the request, the case, the model
// endpoint, the vision runner and every file, registers the job and starts
// its thread. Reads no file content and starts no engine process.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_handle.h"
#include "state/app_state.h"
#include "util/json.h"

namespace sidecar {

struct BatchImportItemInput {
  std::optional<std::string> item_id;
  std::string pdf_path;
  std::optional<std::string> pages;
  std::optional<bool> replace;
  std::optional<std::string> submitting_party, party_reason, material_role, pinned_folder_key;
};
void read_record(util::RecordReader& r, BatchImportItemInput& in);

struct BatchImportRequest {
  std::string case_id;
  std::vector<BatchImportItemInput> items;
  std::optional<bool> resume;
};
void read_record(util::RecordReader& r, BatchImportRequest& in);

struct ImportPdfRequest {
  std::string case_id;
  std::string pdf_path;
  std::optional<std::string> pages;
  std::optional<bool> replace;
};
void read_record(util::RecordReader& r, ImportPdfRequest& in);

struct BatchItemDescriptor {
  std::string item_id, pdf_path, file_name;
};

struct BatchJobStarted {
  std::string job_id, case_id;
  std::vector<BatchItemDescriptor> items;
  util::OrderedJson to_json() const;
};

// "saas", "local" (vllm, ollama, lm_studio) or "byok"; exact comparisons.
std::string compute_mode_for(const std::string& provider);

// Starts the batch or answers the first failed check's message. When the
// thread cannot be started the job leaves the registry again and the start
// answers a message, so no job stays registered without its thread.
std::expected<BatchJobStarted, std::string> spawn_batch_import(const std::shared_ptr<state::AppHandle>& handle,
                                                               state::AppState& app, const BatchImportRequest& req);

// One file with a made item identifier and resume on; answers the job id.
std::expected<std::string, std::string> spawn_import_pdf(const std::shared_ptr<state::AppHandle>& handle,
                                                         state::AppState& app, const ImportPdfRequest& req);

}  // namespace sidecar
