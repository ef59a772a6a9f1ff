// Moving a case to a new project folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

// Copies the case's files from the reachable project folder (else from its
// offline mirror) into the new folder (existing targets are kept, never
// written over), re-points raw files to the same files under the new folder
// (only to a file of the size and content fingerprint that was ingested),
// carries a filing folder inside the old project folder along, binds the new
// folder and runs the filing-folder repair. Nothing is deleted.
//
// Answers an object with sorted keys: case_summary, copied_bytes,
// copied_files, kept_different_files (targets that differ from the file
// ingested, their rows left as they were), new_source_dir,
// skipped_cloud_only. Failure: one message; see the .cpp for the list.
Result<util::OrderedJson> relocate_case_source_dir(const std::filesystem::path& db_path,
                                            const std::filesystem::path& data_root, std::string_view case_id,
                                            std::string_view new_source_dir);

}  // namespace db
