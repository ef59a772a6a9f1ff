// The Linux install path of an update: the release archive is unpacked in
// place of a mounted image, its layout stands in for the code signature
// (the signed digest is the trust anchor), and the installed folder is
// swapped for the new one in one atomic step while the old version still
// runs, so a failure is reported and undone before anything restarts.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

// Unpacks the release archive into `mnt_dir` (no entry outside it, no
// links, bounded). On failure the folder and the archive are removed:
// "挂载更新镜像失败: {}".
std::expected<void, std::string> unpack_release(const std::filesystem::path& archive,
                                                const std::filesystem::path& mnt_dir);

// Removes an unpacked release folder, ignoring errors.
void detach_dmg_quiet(const std::filesystem::path& mnt_dir);

// The program folder of a release: an executable regular file
// "tessorin_desktop" and "runtime/core/schema.sql". Else
// "安装包内未找到应用程序包: {}" with the folder.
std::expected<void, std::string> verify_app_layout(const std::filesystem::path& app_dir);

// The fixed text of apply_ota.sh; its paths come from five variables.
std::string_view install_script_text();

struct InstallPlan {
  std::filesystem::path src_app;  // the new program folder (TS_SRC_APP)
  std::filesystem::path dst_app;  // the installed one (TS_DST_APP)
  std::filesystem::path mnt_dir;  // TS_MNT_DIR
  std::filesystem::path archive;  // TS_DMG_PATH
  std::filesystem::path script;   // apply_ota.sh
  std::string shell;              // runs the script
  pid_t old_pid = 0;              // TS_OLD_PID
};

// Copies the new folder to "<dst>.ota_new" (leftover stage and backup
// removed first), writes the script (0700), swaps the stage copy with the
// installed folder (the previous version ends in "<dst>.ota_bak") and
// starts the script detached in a session of its own. A failure before the
// swap removes the stage copy and leaves the installed folder untouched; a
// script that cannot start swaps the old version back. Messages:
// "安装新版本失败: {}", "写入更新安装脚本失败: {}", "启动后台替换安装进程失败: {}".
std::expected<void, std::string> install_and_launch(const InstallPlan& plan);

}  // namespace updater
