// Where a deliverable exported without a chosen path goes: the delivery
// folder "泰索林交付" beside the case's evidence (or the one evidence folder
// itself), else the fallback chain out/exports/deliverables of the data
// root; and the file name made from the title, numbered past names taken.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace db {

inline constexpr const char* kDeliveryFolderName = "泰索林交付";
inline constexpr const char* kDefaultDeliverableName = "法律文书";

// The export folder of a case, in this order: "泰索林交付" inside its project
// folder when that exists; with evidence in two or more distinct folders,
// "泰索林交付" inside their common ancestor when it exists and is not too
// broad (is_overly_broad_dir); else the folder of the first evidence file in
// import order; else (no usable evidence, or the vault cannot be opened)
// the data root's out/exports/deliverables. Creates nothing; never fails.
std::filesystem::path resolve_default_deliverable_export_dir(const std::filesystem::path& db_path,
                                                             const std::filesystem::path& data_root,
                                                             std::string_view case_id);

// The file name stem of a title: its first 48 characters with reserved and
// control characters replaced by "_" (replace_reserved_filename_chars),
// trimmed; kDefaultDeliverableName when nothing is left.
std::string deliverable_name_from_title(std::string_view title);

// A default output path taken for one export.
struct ClaimedExportPath {
  std::filesystem::path path;
  // True when this call created the (empty) file at `path`, so that no
  // other export can choose it; release_export_claim removes it again.
  bool claimed = false;
};

// Creates `folder` with its parents (a failure is not reported here) and
// takes the first of "{name}.docx", "{name}_2.docx" ... "{name}_999.docx"
// at which nothing exists, claiming it with an exclusive create. A name
// that cannot be created for another reason than existing is taken
// unclaimed (the engine then reports the failure). All 999 taken: the error
// "导出法院标准 Word 文档失败: 「{name}.docx」至「{name}_999.docx」均已存在".
std::expected<ClaimedExportPath, std::string> claim_default_export_path(const std::filesystem::path& folder,
                                                                        const std::string& name);

// Removes a claimed path that is still the empty file the claim made.
void release_export_claim(const ClaimedExportPath& claim);

}  // namespace db
