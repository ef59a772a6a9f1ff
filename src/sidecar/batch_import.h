// The batch import thread: works through a batch's items one after another,
// reports every step as an "import-progress" event and ends with one final
// event after it has removed its job from the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sidecar/batch_context.h"
#include "util/json.h"

namespace sidecar {

// One "import-progress" payload: always all thirteen keys in this order,
// the four numbers null when absent.
struct ImportProgressEvent {
  std::string job_id, item_id;
  std::uint64_t item_index = 0, item_total = 0;
  std::string case_id, file_name, stage, event;
  std::optional<std::uint64_t> page, total, elapsed_ms, total_tokens;
  std::string message;
  util::OrderedJson to_json() const;
};

// The thread body. Owns the context until it returns; never fails.
void run_batch_import(BatchJobContext ctx);

// The archive staging folder of a case: the case's own folder when the
// identifier is one plain path component, else the "_manual" folder, so an
// identifier never climbs out of the staging tree.
std::filesystem::path zip_staging_folder_for_case(const std::filesystem::path& vault_root,
                                                  const std::optional<std::string>& existing_case_id);

}  // namespace sidecar
