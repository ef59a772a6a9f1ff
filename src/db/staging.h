// Staging of files and folders dropped on the window into a case's project
// folder (or its offline mirror while the project folder is away), and the
// resolver of raw-file paths stored relative to the data root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

// Copies one file into `dest_folder` under its own name, or under
// "<stem>_<n>.<ext>" (n = 2..999) when that name holds other content; a
// name holding equal content (SHA-256) counts as skipped instead. Hidden
// files and names that are not UTF-8 are left out uncounted. Each name is
// claimed exclusively, so two stagings never write the same file and
// nothing is written through a link. Failure: "创建目标目录失败 {folder}: {error}",
// "复制文件到项目文件夹失败 ({name}): {error}" or
// "项目文件夹中同名文件过多，无法保存 {name}".
Status copy_single_file_dedup(const std::filesystem::path& source, const std::filesystem::path& dest_folder,
                              std::uint64_t& copied, std::uint64_t& skipped);

// Copies a folder tree file by file into `dest` through
// copy_single_file_dedup, leaving out hidden entries and "__MACOSX" below
// the top folder. Links below the top folder are neither followed nor
// copied. A tree that holds `dest` (or a folder containing it) is refused
// before anything is copied. Failure: "创建子目录失败 {folder}: {error}",
// "读取拖入目录失败 {folder}: {error}",
// "拖入的文件夹包含要复制到的目标文件夹，不能复制到其自身内部：{folder}", or a file
// copy's message; what was copied before stays.
Status copy_tree_into_base_dir(const std::filesystem::path& source, const std::filesystem::path& dest,
                               std::uint64_t& copied, std::uint64_t& skipped);

// What the copy part of a staging did.
struct StagingCopy {
  bool needs_source_dir = false;
  std::uint64_t already_in_folder = 0;
  std::uint64_t copied_files = 0;
  std::uint64_t dedup_skipped = 0;
  bool routed_to_offline_mirror = false;
  std::string source_dir;  // the target folder used
};

// Binds `fallback_source_dir` first when given, chooses the target folder
// (the project folder, or the mirror while an external project folder is
// away), and copies the dropped paths into it (and a second copy into the
// mirror while both are there). A dropped link is followed only to a
// regular file; a link to anything else is left out uncounted. A case with neither folder answers
// needs_source_dir and copies nothing. Failure: the binding's message,
// get_case_all_dirs's message, a folder that cannot be created or reached,
// or a copy's message; nothing is rolled back.
Result<StagingCopy> stage_dropped_files(const std::filesystem::path& db_path, const std::filesystem::path& data_root,
                                        std::string_view case_id, const std::vector<std::string>& paths,
                                        const std::optional<std::string>& fallback_source_dir);

// The answer of the staging command: a sorted map. `scan` is the
// incremental scan's value; the four-key form when a project folder is
// needed.
util::OrderedJson staging_answer(const StagingCopy& copy, const util::Json& scan);

// The absolute path of a raw file stored relative to the data root, as
// display text. Failure: "该文书未记录原始文件路径", "拒绝访问绝对路径",
// "无法解析 vault_root: {error}", "原始文件已不存在或已移动: {rel}",
// "无法解析原始文件路径: {error}" or "拒绝越界访问 vault_root 之外的文件" (a path
// that leaves the data root through ".." or a link).
Result<std::string> resolve_source_file_path(const std::filesystem::path& data_root, std::string_view file_rel_path);

}  // namespace db
