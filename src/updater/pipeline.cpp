/*
 * Carries one update at a time from a signed manifest to the restart. start_ota_update does its
 * checks on the caller's thread, claims g_in_progress and passes its own copies to a detached
 * thread. That thread calls run_ota_pipeline, which stops at the first failing step, and turns a
 * failure into a "failed" event. The archive and the unpacked folder both lie in updates_dir under
 * names made from the version.
 */
#include "updater/pipeline.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "auth/constants.h"
#include "auth/gateway.h"
#include "proc_util/process.h"
#include "updater/download.h"
#include "updater/install.h"
#include "updater/progress.h"
#include "updater/version.h"
#include "util/private_paths.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Set by the compare-exchange in start_ota_update; cleared by SlotRelease, or by start_ota_update
// itself when no thread could be started.
std::atomic<bool> g_in_progress{false};

// Frees the update slot however the thread ends.
struct SlotRelease {
  // Clears the flag without having claimed it, so an instance belongs only where the slot is
  // already held.
  ~SlotRelease() { g_in_progress.store(false); }
};

std::expected<void, std::string> prepare_updates_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("创建本地更新缓存目录失败: " + proc_util::errno_text(ec.value()));
  util::keep_private_dir(dir);  // a link there is left as it is
  return {};
}

void emit_stage(state::AppHandle& handle, const char* stage, double percent, const char* message,
                std::uint64_t size) {
  // The size goes in as both downloaded and total bytes, so stages after the download show it as
  // complete.
  emit_progress(handle, stage, size, size, percent, message);
}

}  // namespace

bool ota_in_progress() { return g_in_progress.load(); }

std::expected<void, std::string> run_ota_pipeline(state::AppHandle& handle, bool domestic_only,
                                                  const ReleaseManifestPayload& payload, const UpdateConfig& config) {
  const bool prefer_domestic = auth::ordered_ota_gateways(domestic_only).prefer_domestic;
  auto mirrors = order_mirrors(payload.download_urls, prefer_domestic, domestic_only);
  if (!mirrors) return std::unexpected(mirrors.error());
  if (auto ready = prepare_updates_dir(config.updates_dir); !ready) return ready;
  // The version becomes part of two paths, and this drops any slash: "1.2.0/b" gives
  // "Tessorin_1.2.0b.tar.gz".
  const std::string ver = sanitize_version_for_filename(payload.version);
  const fs::path image = config.updates_dir / ("Tessorin_" + ver + ".tar.gz");
  const fs::path mnt = config.updates_dir / ("mnt_" + ver);
  std::error_code ec;
  // A folder left by an earlier run of the same version is dealt with before the new unpacking.
  if (fs::exists(mnt, ec)) detach_dmg_quiet(mnt);

  const std::uint64_t size = payload.dmg_size_bytes;
  ArchiveDownload job{*mirrors, payload.dmg_sha256, size, image, config.ca_file};
  if (auto got = stream_download_dmg_with_sha256(job, handle); !got) return got;

  emit_stage(handle, "mounting", 92, "正在挂载更新镜像并校验 Apple 公证签名…", size);
  if (auto unpacked = unpack_release(image, mnt); !unpacked) return unpacked;
  const fs::path src_app = mnt / "Tessorin";
  if (auto layout = verify_app_layout(src_app); !layout) {
    detach_dmg_quiet(mnt);
    // The error code is ignored, so a failed removal cannot hide the layout message returned next.
    fs::remove(image, ec);
    return layout;
  }

  emit_stage(handle, "installing", 97, "Apple 公证签名校验通过，正在写入新版本并重启…", size);
  InstallPlan plan{src_app, config.install_target, mnt, image, config.updates_dir / "apply_ota.sh",
                   config.script_shell, config.old_pid};
  if (auto installed = install_and_launch(plan); !installed) {
    detach_dmg_quiet(mnt);
    return installed;
  }
  emit_stage(handle, "restarting", 100, "更新已完成校验，正在重启 tESSORIN…", size);
  // Without the pause the exit request would follow the last event at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  handle.request_exit(0);
  return {};
}

std::expected<void, std::string> start_ota_update(std::shared_ptr<state::AppHandle> handle, bool domestic_only,
                                                  const SignedReleaseManifest& manifest, UpdateConfig config) {
  auto payload = verify_release_manifest(manifest, config);
  if (!payload) return std::unexpected(payload.error());
  const std::string current(auth::kAppVersion);
  // Equal versions are refused too: with "1.2.0" running, "v1.2.0" compares as 0.
  if (compare_semver(payload->version, current) <= 0)
    return std::unexpected("更新包版本 " + payload->version + " 不高于当前版本 " + current + "，已拒绝安装");
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous calls only one gets past. Coming
  // after the other checks, it leaves their early returns nothing to free.
  if (!g_in_progress.compare_exchange_strong(expected, true)) return std::unexpected("更新任务正在进行中，请稍候…");
  try {
    // Everything is captured by value because this call returns while the thread still runs; the
    // shared pointer keeps the handle alive.
    std::thread([handle, domestic_only, payload = std::move(*payload), config = std::move(config)] {
      // Declared outside the try, so the slot is freed only after a failure has been reported.
      SlotRelease release;
      try {
        auto done = run_ota_pipeline(*handle, domestic_only, payload, config);
        if (!done) emit_failed(*handle, done.error());
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process.
        emit_failed(*handle, std::string("更新任务异常: ") + e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never ran, so no SlotRelease exists to do this.
    g_in_progress.store(false);
    return std::unexpected(std::string("无法启动更新线程: ") + e.what());
  }
  return {};
}

}  // namespace updater
