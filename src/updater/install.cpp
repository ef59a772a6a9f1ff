/*
 * Installs an unpacked release over the program folder and leaves the restart to a detached shell
 * script. unpack_release and verify_app_layout come first; install_and_launch does not check the
 * layout itself. It makes the stage copy and writes the script before swap_in touches the
 * installed folder, then calls start_script, so swap_back is needed only when that last step
 * fails. The replaced version stays as a backup after a successful install, until the next install
 * removes it.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "court_models/extract.h"
#include "proc_util/process.h"
#include "state/discover.h"
#include "util/secret_file.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The script polls with "kill -0", which only tests whether the process exists, up to 40 times at
// 0.5 s. After about 20 seconds it goes on even if the old process still runs. The paths arrive as
// quoted environment variables, so they need no escaping in this text.
constexpr std::string_view kScript = R"sh(#!/bin/sh
# Finishes an update that the application has already swapped into place:
# waits for the old process to end, removes the unpacked release and its
# archive, and starts the new version.
set -u
i=0
while [ "$i" -lt 40 ]; do
  kill -0 "$TS_OLD_PID" 2>/dev/null || break
  sleep 0.5
  i=$((i + 1))
done
rm -rf -- "$TS_MNT_DIR" "$TS_DMG_PATH" 2>/dev/null
"$TS_DST_APP/tessorin_desktop" </dev/null >/dev/null 2>&1 &
exit 0
)sh";

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

std::string sys_text(const std::error_code& ec) { return proc_util::errno_text(ec.value()); }

// Exchanges two existing paths in one step; errno on failure.
int exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

// These codes mean that the kernel or file system does not offer the exchange, and only they lead
// to the fallback with plain renames. Other codes are real failures, which two renames should not
// try to get round.
bool exchange_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Puts `stage` at `dst`; a previous `dst` ends at `bak`. False with the
// error text when nothing changed.
std::expected<bool, std::string> swap_in(const fs::path& stage, const fs::path& dst, const fs::path& bak) {
  std::error_code ec;
  // symlink_status does not follow links: a dangling link counts as existing, and a link to a
  // folder is refused by the check below instead of being replaced.
  if (!fs::exists(fs::symlink_status(dst, ec))) {
    fs::rename(stage, dst, ec);
    if (ec) return std::unexpected(sys_text(ec));
    // False as a value means a first install without a backup. The caller hands it to swap_back,
    // which then just removes the new folder.
    return false;
  }
  if (!fs::is_directory(fs::symlink_status(dst, ec))) return std::unexpected(dst.string() + " 不是文件夹");
  int err = exchange(stage, dst);
  if (err == 0) {
    fs::rename(stage, bak, ec);  // the old version, now at the stage name
    if (!ec) return true;
    exchange(stage, dst);  // undone: the old version back in place
    return std::unexpected(sys_text(ec));
  }
  if (!exchange_refused(err)) return std::unexpected(proc_util::errno_text(err));
  // The file system cannot exchange: two renames, the first undone on failure.
  fs::rename(dst, bak, ec);
  if (ec) return std::unexpected(sys_text(ec));
  // Between these two renames nothing exists at dst, which the exchange above avoids; that is why
  // this path is only the fallback.
  fs::rename(stage, dst, ec);
  if (ec) {
    std::error_code undo;
    fs::rename(bak, dst, undo);
    return std::unexpected(sys_text(ec));
  }
  return true;
}

// Undoes swap_in: the previous version back at `dst`, the new one removed.
void swap_back(const fs::path& dst, const fs::path& bak, bool had_previous) {
  std::error_code ec;
  if (!had_previous) {
    fs::remove_all(dst, ec);
    return;
  }
  int err = exchange(bak, dst);
  if (err == 0) {
    fs::remove_all(bak, ec);  // now the new version
    return;
  }
  if (!exchange_refused(err)) return;  // both versions stay where they are
  // The stage name is free again, because swap_in has moved the stage copy away. The new version
  // waits there until the old one is back.
  const fs::path aside = with_suffix(dst, ".ota_new");
  fs::rename(dst, aside, ec);
  if (ec) return;
  fs::rename(bak, dst, ec);
  if (ec) {
    // The backup could not be moved, so the new version returns to dst rather than leaving no
    // program there.
    fs::rename(aside, dst, ec);
    return;
  }
  fs::remove_all(aside, ec);
}

std::expected<void, std::string> start_script(const InstallPlan& plan) {
  proc_util::Command cmd(plan.shell);
  cmd.arg(plan.script.string());
  cmd.env("TS_OLD_PID", std::to_string(plan.old_pid > 0 ? plan.old_pid : ::getpid()));
  cmd.env("TS_MNT_DIR", plan.mnt_dir.string());
  cmd.env("TS_DMG_PATH", plan.archive.string());
  cmd.env("TS_SRC_APP", plan.src_app.string());
  cmd.env("TS_DST_APP", plan.dst_app.string());
  cmd.in = cmd.out = cmd.err = proc_util::Stdio::Null;
  // The script waits for this program to end and then starts the new one, so it must outlive its
  // parent. A session of its own also detaches it from the controlling terminal.
  cmd.dies_with_program = false;
  cmd.new_session = true;
  auto child = proc_util::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  return {};  // not waited for: the dropped child is reaped in the background
}

}  // namespace

std::expected<void, std::string> unpack_release(const fs::path& archive, const fs::path& mnt_dir) {
  auto done = court_models::extract_tar_gz_to_dir(archive, mnt_dir, {.refuse_skipped = true});
  if (done) return {};
  std::error_code ec;
  fs::remove_all(mnt_dir, ec);
  fs::remove_all(with_suffix(mnt_dir, ".extract_tmp"), ec);
  // The archive goes too, so another attempt has to download it again. detach_dmg_quiet clears the
  // same two folders but leaves the archive.
  fs::remove(archive, ec);
  return std::unexpected("挂载更新镜像失败: " + done.error());
}

void detach_dmg_quiet(const fs::path& mnt_dir) {
  std::error_code ec;
  fs::remove_all(mnt_dir, ec);
  fs::remove_all(with_suffix(mnt_dir, ".extract_tmp"), ec);
}

std::expected<void, std::string> verify_app_layout(const fs::path& app_dir) {
  struct stat st{};
  const fs::path exe = app_dir / "tessorin_desktop";
  // lstat makes a symbolic link fail the test even if its target is executable. Only the owner's
  // execute bit is looked at.
  bool exe_ok = ::lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
  std::error_code ec;
  bool schema_ok = fs::is_regular_file(fs::symlink_status(app_dir / "runtime" / "core" / "schema.sql", ec));
  if (!exe_ok || !schema_ok) return std::unexpected("安装包内未找到应用程序包: " + app_dir.string());
  return {};
}

std::string_view install_script_text() { return kScript; }

std::expected<void, std::string> install_and_launch(const InstallPlan& plan) {
  // Both names are siblings of the installed folder, so the swap stays within one directory; a
  // rename or exchange cannot cross file systems.
  const fs::path stage = with_suffix(plan.dst_app, ".ota_new");
  const fs::path bak = with_suffix(plan.dst_app, ".ota_bak");
  std::error_code ec;
  fs::remove_all(stage, ec);
  // The backup of an earlier update must be gone, as a folder cannot be renamed onto one that is
  // not empty.
  fs::remove_all(bak, ec);
  auto fail_before_swap = [&](std::string message) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return std::unexpected(std::move(message));
  };
  fs::create_directories(plan.dst_app.parent_path(), ec);
  if (ec) return fail_before_swap("安装新版本失败: " + plan.dst_app.parent_path().string() + ": " + sys_text(ec));
  if (auto copied = state::copy_dir_recursive(plan.src_app, stage); !copied)
    return fail_before_swap("安装新版本失败: " + copied.error());
  if (auto written = util::write_file_atomic(plan.script, kScript, 0700); !written)
    return fail_before_swap("写入更新安装脚本失败: " + written.error());
  // From here on the installed folder changes. If swap_in fails, the stage copy is removed like
  // after any earlier failure.
  auto swapped = swap_in(stage, plan.dst_app, bak);
  if (!swapped) return fail_before_swap("安装新版本失败: " + swapped.error());
  if (auto started = start_script(plan); !started) {
    // The value of swapped tells whether a previous version exists to be put back.
    swap_back(plan.dst_app, bak, *swapped);
    return std::unexpected("启动后台替换安装进程失败: " + started.error());
  }
  // The new version is in place, but this process still runs the old one; the caller has to end it
  // so that the script can go on without using up its wait.
  return {};
}

}  // namespace updater
