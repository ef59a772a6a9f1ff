// The update run: start_app_update's checks, the update thread and its
// pipeline from download to restart.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "state/app_handle.h"
#include "updater/config.h"
#include "updater/manifest.h"

namespace updater {

// True while an update thread runs.
bool ota_in_progress();

// Verifies the manifest, refuses a release not newer than this version
// ("更新包版本 {} 不高于当前版本 {}，已拒绝安装"), claims the one update slot
// ("更新任务正在进行中，请稍候…" when taken) and starts the update thread
// ("无法启动更新线程: {}" when the system refuses; the slot is freed). The
// thread reports through "ota-progress" only and frees the slot when it ends.
std::expected<void, std::string> start_ota_update(std::shared_ptr<state::AppHandle> handle, bool domestic_only,
                                                  const SignedReleaseManifest& manifest, UpdateConfig config);

// The update itself, on the update thread: mirror order, download and
// digest, unpack, layout check, install and swap, restart. Emits the stages
// up to "restarting" and then asks the application to exit with 0; the
// message of the first failure otherwise ("failed" is the caller's event).
std::expected<void, std::string> run_ota_pipeline(state::AppHandle& handle, bool domestic_only,
                                                  const ReleaseManifestPayload& payload, const UpdateConfig& config);

}  // namespace updater
