// What a batch import start hands to its thread: plain records, filled once
// and then owned by the thread until it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_handle.h"
#include "state/jobs.h"

namespace sidecar {

// Where an item came from; passed on untrimmed (the ingest flags trim them).
struct ItemProvenanceMeta {
  std::optional<std::string> submitting_party;
  std::optional<std::string> party_reason;
  std::optional<std::string> material_role;
  std::optional<std::string> pinned_folder_key;
};

// One file of a batch, in request order.
struct BatchWorkItem {
  std::string item_id;
  std::filesystem::path source_path;
  std::string file_name;  // last component; "evidence.pdf" when none or not UTF-8
  std::string file_stem;  // file name without its last extension; "evidence" when none
  std::optional<std::string> pages;
  bool replace = true;
  ItemProvenanceMeta provenance;
};

// The file name and stem of an item's path, by the rules of BatchWorkItem.
// A stem of "", "." or ".." would name the runs folder itself or its parent,
// so it becomes "evidence" as well.
std::string work_item_file_name(const std::filesystem::path& path);
std::string work_item_file_stem(const std::filesystem::path& path);

// Everything the batch thread receives.
struct BatchJobContext {
  std::shared_ptr<state::AppHandle> handle;
  std::vector<BatchWorkItem> items;
  std::string job_id;
  std::string case_id;
  std::shared_ptr<state::JobControl> control;
  std::filesystem::path vault_root;
  std::filesystem::path python;
  std::filesystem::path office_runner;
  std::filesystem::path media_runner;
  std::filesystem::path vision_runner;
  std::filesystem::path db_path;
  bool resume = true;
  std::string runner_config;  // compact JSON, written to every runner's stdin
  std::string compute_mode, provider, model;
  bool telemetry_enabled = true;
  bool cn_compliance_lock = false;
  std::string security_level;
  std::shared_ptr<state::JobRegistry> jobs;
};

}  // namespace sidecar
