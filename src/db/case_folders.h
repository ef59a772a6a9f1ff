// Case folders: the guard that refuses folders no case may own, and the
// binding of a case's project folder (source_dir) and filing folder
// (filing_dir).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/case_summary.h"

namespace db {

// The path without "." parts and without a trailing separator, so that
// /a/b and /a/b/ compare equal component by component.
std::filesystem::path comparable_path(const std::filesystem::path& p);
// The canonical path (links resolved), or the path as given when that fails;
// comparable either way.
std::filesystem::path canonical_or_given(const std::filesystem::path& p);
// True when `p` equals `base` or lies inside it, component by component
// (/a/bc does not lie inside /a/b). Purely lexical: nothing is looked up.
bool path_lies_within(const std::filesystem::path& p, const std::filesystem::path& base);

// The home folder: HOME, else USERPROFILE; nothing when neither is set.
std::optional<std::filesystem::path> home_folder();
// The folder that the XDG user-dirs file of `home` names under `key`
// ("DOCUMENTS" for XDG_DOCUMENTS_DIR), whether or not it exists; nothing when
// the file or the line is missing.
std::optional<std::filesystem::path> xdg_user_dir(const std::filesystem::path& home, std::string_view key);

// The refusal of a folder that is too broad or too special.
inline constexpr const char* kOverlyBroadDirMessage =
    "请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建该案件专属的项目文件夹。";
// The refusal of a relative folder text, followed by the text.
inline constexpr const char* kRelativeDirMessage = "文件夹路径必须是绝对路径（不接受相对路径）: ";

// True when the folder (canonicalised when possible) must not be one case's
// project folder: the file-system root; system and shared top-level folders
// (/home, /root, /media, /mnt, /srv, /opt, /tmp, ...); everything under
// /usr, /var, /etc, /boot, /proc, /sys, /dev and /run, except below a
// volume root /run/media/<user>/<volume> or a network share
// /run/user/<uid>/gvfs/<mount>; a volume root (a mount point, or a folder
// directly inside /media, /mnt or /run/media); the system temporary folder;
// the data root, anything inside it or containing it; trash and other
// applications' data folders at any depth; the home folder, its standard
// and XDG user folders; every dot-folder directly inside the home folder
// (~/.ssh, ~/.config) with what lies below it, and the home folder's
// application data. Never fails.
bool is_overly_broad_dir(const std::filesystem::path& path, const std::filesystem::path& data_root);

// True when the folder exists and is a folder now, without touching a volume
// that is not mounted: under "/Volumes/" the volume's entry must exist
// first; under /media, /run/media and /mnt the volume must be mounted
// (removable_volume_state) before anything below it is looked up, so a
// leftover folder of an absent disk never counts as the disk. Never fails.
bool is_dir_safely_online(const std::filesystem::path& path);

// Where a path lies with respect to the removable and network volumes of
// this system, from the mount table alone (nothing below the volume root is
// looked up). Under /media, /run/media and /mnt the volume is the first
// folder below that root, going towards the path, that is a mount point in
// `mountinfo` (the text of /proc/self/mountinfo). NotMounted: no such folder,
// or the mount covering the path is an automount point with nothing mounted
// on it yet.
enum class VolumeState { NotOnVolumeRoot, Mounted, NotMounted };
VolumeState removable_volume_state(const std::filesystem::path& path, std::string_view mountinfo);

// True when a folder text names an external disk or a network share: it
// begins with "/Volumes/", with two backslashes or with "//", or it lies
// below /media, /run/media or /mnt. Texts shorter than two characters never
// pass. A text test: nothing is looked up.
bool is_external_or_network_dir_text(std::string_view text);

// The deepest folder shared by all the paths (component-wise), or nothing
// when the list is empty or two paths share no component.
std::optional<std::filesystem::path> common_ancestor_dir(const std::vector<std::filesystem::path>& paths);

struct CaseDirs {
  std::optional<std::string> source_dir, filing_dir, local_mirror_dir;
};
// The case's three bindings exactly as stored. Failure: the open message, or
// "查询案件目录失败: {error}" (a missing case included).
Result<CaseDirs> get_case_all_dirs(const std::filesystem::path& db_path, std::string_view case_id);

// Binds a project folder derived from the selected paths when the case has
// none, and answers the case's project folder after the call (nothing when
// none could be chosen). Never reports an error.
std::optional<std::string> auto_bind_case_source_dir_from_selection(const std::filesystem::path& db_path,
                                                                    const std::filesystem::path& data_root,
                                                                    std::string_view case_id,
                                                                    const std::vector<std::string>& selected);

// Stores the trimmed folder text (absent or blank: NULL) as the project
// folder, lets the filing-folder repair bind a filing folder, and answers
// the case. Failure: the open message, "记录案件基本工作目录失败: …",
// "案件不存在: {id}" or the bare re-read error.
Result<CaseSummary> set_case_source_dir(const std::filesystem::path& db_path, std::string_view case_id,
                                        const std::optional<std::string>& dir);

// Stores the trimmed text (absent or blank: NULL) as the filing folder,
// unchecked. Failure: the open message, "记录标准案卷目录失败: …",
// "案件不存在: {id}" or the bare re-read error.
Result<CaseSummary> set_case_filing_dir(const std::filesystem::path& db_path, std::string_view case_id,
                                        const std::optional<std::string>& dir);

// The absolute path a folder text names: trimmed, "~" and "~/…" taken from
// the home folder. Failure: kRelativeDirMessage followed by the trimmed text
// (nothing is ever resolved against the program's current folder).
Result<std::filesystem::path> absolute_case_folder(std::string_view text);

// The guards of a folder a case binds, without creating anything: the
// absolute path of the text, or "所选路径不是有效文件夹: {path}" for an
// existing entry that is not a folder, kOverlyBroadDirMessage for a folder
// is_overly_broad_dir refuses, or the relative-path message. A missing
// folder passes.
Result<std::filesystem::path> check_case_folder(std::string_view text, const std::filesystem::path& data_root);

// check_case_folder, then a missing folder is created with its parents
// ("无法创建项目文件夹 {path}: {error}") and checked again; answers the
// canonical path (the absolute path when that fails). A created folder stays
// when a later check refuses it.
Result<std::filesystem::path> prepare_case_folder(std::string_view text, const std::filesystem::path& data_root);

// Absent: answers the case unchanged. Blank: unbinds. Otherwise binds the
// folder prepare_case_folder answers. Failure: its messages or those of
// set_case_source_dir.
Result<CaseSummary> validate_and_bind_case_source_dir(const std::filesystem::path& db_path,
                                                      const std::filesystem::path& data_root,
                                                      std::string_view case_id, const std::optional<std::string>& dir);

// The filing folder with the project folder's guards: absent or blank
// unbinds; otherwise binds the folder prepare_case_folder answers. Failure:
// its messages or those of set_case_filing_dir.
Result<CaseSummary> validate_and_bind_case_filing_dir(const std::filesystem::path& db_path,
                                                      const std::filesystem::path& data_root,
                                                      std::string_view case_id, const std::optional<std::string>& dir);

}  // namespace db
