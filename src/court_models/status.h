// The local court models' status shown by the settings screen, the models
// folder's disk usage and its removal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "court_models/manifest.h"
#include "util/json.h"

namespace court_models {

struct CourtLocalModelsStatus {
  bool confirmed = false;
  std::string platform;
  std::string models_dir;
  bool acoustic_ready = false;
  bool acoustic_upgrade_available = false;
  bool llama_runtime_ready = false;
  bool gemma_weights_ready = false;
  bool ollama_reachable = false;
  bool ollama_gemma_installed = false;
  bool all_ready = false;
  bool downloading = false;
  std::uint64_t disk_usage_bytes = 0;
  std::uint64_t total_download_bytes = 0;
  util::OrderedJson to_json() const;
};

// Probes the local Ollama service (one short request to the manifest's port),
// tests what is installed (weights by the manifest's size) and walks the
// models folder. Never fails: what cannot be read counts as missing.
// `total_download_bytes` counts the acoustic archive when the engine is not
// ready, and the runtime archive and weights together when no language model
// is available.
CourtLocalModelsStatus inspect_court_models_status(const CourtModelManifest& manifest,
                                                   const std::filesystem::path& data_root, bool confirmed,
                                                   const std::string& local_model_id, bool downloading);

// Bytes of the regular files under `path`, links not followed and adding
// nothing; what cannot be read counts 0; the sum saturates.
std::uint64_t compute_dir_size(const std::filesystem::path& path);

// Deletes the models folder; a missing folder is no failure. Error:
// "清理本地开庭模型目录失败: {}" (what could be removed stays removed).
std::expected<void, std::string> remove_all_court_models(const std::filesystem::path& data_root);

}  // namespace court_models
