// The court model download run: what is missing is downloaded, verified and
// installed in a fixed order, with progress events for the front end.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "court_models/manifest.h"
#include "court_models/status.h"
#include "state/app_handle.h"

namespace court_models {

// Downloads and installs, in this order and only when missing: the acoustic
// engine archive (unpacked into acoustic_v2), the runtime archive (unpacked
// into llama_v1) and the weights; the last two are not needed while the local
// Ollama service holds the model. Sources come from `manifest` (domestic
// mirrors first when `prefer_domestic`). Ends with the "done" event and the
// fresh status. Errors: "请先手动确认开启开庭模式本地模型后再执行拉取。" when not
// confirmed, "创建模型缓存目录失败: {}", "CANCELLED" when `cancel` stopped it, or
// the failing item's message (an archive whose unpacking failed stays in
// downloads/ for the next run).
std::expected<CourtLocalModelsStatus, std::string> download_and_install_court_models(
    const CourtModelManifest& manifest, const std::filesystem::path& data_root, bool confirmed,
    const std::string& local_model_id, bool prefer_domestic, const std::atomic<bool>& cancel,
    state::AppHandle& handle);

}  // namespace court_models
