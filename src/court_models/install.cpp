/*
 * Works out which of the three parts are missing, downloads and installs them one after the other,
 * and returns a freshly read status. The plan is made once at the start, and its byte total is the
 * denominator for the progress of the whole run. Archives pass through the downloads folder and
 * are unpacked from there, while the weights are downloaded to their final path. The first failing
 * step ends the run, but parts installed before it stay in place.
 */
#include "court_models/install.h"

#include <system_error>

#include "court_env/engine_probe.h"
#include "court_models/download.h"
#include "court_models/extract.h"
#include "court_models/paths.h"
#include "court_models/progress.h"
#include "proc_util/process.h"

namespace court_models {

namespace fs = std::filesystem;

namespace {

struct Plan {
  bool acoustic = false;
  bool runtime = false;
  bool weights = false;
  std::uint64_t total = 0;
};

// The two language-model parts are judged separately: with the runtime installed and the weights
// missing, only the weights count towards `total`. A reachable Ollama that holds the model clears
// both. `total` must cover exactly the items flagged here, or the shares computed from it would be
// wrong.
Plan plan_run(const CourtModelManifest& m, const fs::path& data_root, const std::string& model_id) {
  auto probe = court_env::probe_local_court_engine_readonly(true, model_id, m.ollama_port);
  Plan p;
  p.acoustic = !is_acoustic_ready(data_root);
  const bool ollama_serves = probe.ollama_reachable && probe.model_installed;
  p.runtime = !ollama_serves && !is_llama_runtime_ready(data_root);
  p.weights = !ollama_serves && !is_gemma_weights_ready(data_root, m.weights.size);
  p.total = (p.acoustic ? m.acoustic.size : 0) + (p.runtime ? m.llama_runtime.size : 0) +
            (p.weights ? m.weights.size : 0);
  return p;
}

DownloadItem item_of(const ManifestItem& m, bool prefer_domestic, fs::path dest, std::string stage,
                     std::string label) {
  return {m.ordered_sources(prefer_domestic), std::move(dest), m.size, m.sha256, std::move(stage), std::move(label)};
}

// Unpacks a verified archive into `target` and deletes the archive.
std::expected<void, std::string> install_archive(const fs::path& archive, const fs::path& target) {
  if (auto done = extract_tar_gz_to_dir(archive, target); !done) return done;
  std::error_code ec;
  // The new folder is already in place, so an archive that cannot be deleted does not fail the
  // installation.
  fs::remove(archive, ec);
  return {};
}

}  // namespace

std::expected<CourtLocalModelsStatus, std::string> download_and_install_court_models(
    const CourtModelManifest& m, const fs::path& data_root, bool confirmed, const std::string& local_model_id,
    bool prefer_domestic, const std::atomic<bool>& cancel, state::AppHandle& handle) {
  if (!confirmed) return std::unexpected("请先手动确认开启开庭模式本地模型后再执行拉取。");
  const Plan plan = plan_run(m, data_root, local_model_id);
  const fs::path downloads = downloads_dir(data_root);
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return std::unexpected("创建模型缓存目录失败: " + proc_util::errno_text(ec.value()));
  // Bytes of the items finished in this run. If the acoustic engine was planned, the runtime
  // download is given m.acoustic.size here, otherwise 0.
  std::uint64_t before = 0;
  if (plan.acoustic) {
    auto item = item_of(m.acoustic, prefer_domestic, downloads / acoustic_archive_name(), "acoustic",
                        "实时音字与声纹引擎 (SenseVoice + CAM++)");
    if (auto got = download_with_resume_and_verify(item, 0, plan.total, cancel, handle); !got) return std::unexpected(got.error());
    // With only the acoustic engine planned, part equals whole and the resulting 100 is capped to
    // 99.5, which leaves 100 to the "done" event.
    emit_progress(handle, {"extracting", "正在部署本地实时语音与声纹引擎…", m.acoustic.size, plan.total,
                           share_percent(m.acoustic.size, plan.total, 100.0, 99.5, 50), 0, std::nullopt});
    if (auto done = install_archive(item.destination, acoustic_dir(data_root)); !done) return std::unexpected(done.error());
    // Runs only after the new engine is unpacked, so a failed download or unpacking leaves the old
    // folder alone. An error here is ignored.
    fs::remove_all(legacy_acoustic_v1_dir(data_root), ec);
    before = m.acoustic.size;
  }
  if (plan.runtime) {
    auto item = item_of(m.llama_runtime, prefer_domestic, downloads / llama_archive_name(), "llama_runtime",
                        "本地推理服务引擎 (llama-server)");
    if (auto got = download_with_resume_and_verify(item, before, plan.total, cancel, handle); !got) return std::unexpected(got.error());
    if (auto done = install_archive(item.destination, llama_dir(data_root)); !done) return std::unexpected(done.error());
    before += m.llama_runtime.size;
  }
  if (plan.weights) {
    auto item = item_of(m.weights, prefer_domestic, gemma_gguf_path(data_root), "gemma4_weights",
                        "Gemma 4 E2B 本地庭审推理模型");
    if (auto got = download_with_resume_and_verify(item, before, plan.total, cancel, handle); !got) return std::unexpected(got.error());
  }
  auto status = inspect_court_models_status(m, data_root, true, local_model_id, false);
  emit_progress(handle, {"done", "本地开庭语音、声纹与 Gemma 4 E2B 模型已全部就绪", plan.total, plan.total, 100.0, 0,
                         std::nullopt});
  return status;
}

}  // namespace court_models
