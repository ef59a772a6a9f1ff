// Giving up a case's offline mirror.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/case_summary.h"

namespace db {

// Deletes the mirror's local copy and unbinds it, but only the files a
// synchronisation placed there from the project folder and left in step;
// files that started in the mirror stay, with their folders (the baseline
// file goes). Refused (nothing changed) while the status
// counts unsynced files, or while the mirror holds anything else besides
// the files its baseline records unchanged and their folders: hidden or
// unrecorded files, links, files in skipped folders; the message names
// them. A mirror folder without a baseline file, or one refused as too
// broad, is never deleted; the binding is still cleared. Answers the case.
// Failure: the status's message, the unsynced-files message, the message
// naming what blocks, the open message, "清理离线镜像绑定失败: {error}" or the
// bare re-read error.
Result<CaseSummary> release_case_offline_mirror(const std::filesystem::path& db_path,
                                                const std::filesystem::path& data_root, std::string_view case_id);

}  // namespace db
