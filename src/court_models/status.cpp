/*
 * Gathers what the disk and the Ollama probe say into one status record, and also measures or
 * deletes the models folder. The inspection combines the separate readiness results into a single
 * answer on whether a language model is available, and both the remaining download size and the
 * overall readiness follow from it. File system errors lower the result instead of ending the
 * inspection; only the removal reports one.
 */
#include "court_models/status.h"

#include <limits>
#include <system_error>

#include "auth/constants.h"
#include "court_env/engine_probe.h"
#include "court_models/paths.h"
#include "proc_util/process.h"
#include "util/text.h"

namespace court_models {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum cannot wrap, while testing a + b afterwards could. With a at the
  // maximum minus 1 and b = 5, 5 > 1 holds and the result is the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

util::OrderedJson CourtLocalModelsStatus::to_json() const {
  util::OrderedJson j;
  j["confirmed"] = confirmed;
  j["platform"] = platform;
  j["models_dir"] = models_dir;
  j["acoustic_ready"] = acoustic_ready;
  j["acoustic_upgrade_available"] = acoustic_upgrade_available;
  j["llama_runtime_ready"] = llama_runtime_ready;
  j["gemma_weights_ready"] = gemma_weights_ready;
  j["ollama_reachable"] = ollama_reachable;
  j["ollama_gemma_installed"] = ollama_gemma_installed;
  j["all_ready"] = all_ready;
  j["downloading"] = downloading;
  j["disk_usage_bytes"] = disk_usage_bytes;
  j["total_download_bytes"] = total_download_bytes;
  return j;
}

CourtLocalModelsStatus inspect_court_models_status(const CourtModelManifest& manifest, const fs::path& data_root,
                                                   bool confirmed, const std::string& local_model_id,
                                                   bool downloading) {
  auto probe = court_env::probe_local_court_engine_readonly(confirmed, local_model_id, manifest.ollama_port);
  CourtLocalModelsStatus s;
  s.confirmed = confirmed;
  s.downloading = downloading;
  s.ollama_reachable = probe.ollama_reachable;
  s.ollama_gemma_installed = probe.model_installed;
  s.acoustic_ready = is_acoustic_ready(data_root);
  std::error_code ec;
  // Set only while the current engine is missing, so an old folder left behind after an upgrade
  // does not offer the upgrade again.
  s.acoustic_upgrade_available = !s.acoustic_ready && fs::is_directory(legacy_acoustic_v1_dir(data_root), ec);
  s.llama_runtime_ready = is_llama_runtime_ready(data_root);
  s.gemma_weights_ready = is_gemma_weights_ready(data_root, manifest.weights.size);
  // Our own server needs both the runtime and the weights; one alone does not count. Ollama with
  // the model replaces the pair.
  const bool llm_available =
      (s.llama_runtime_ready && s.gemma_weights_ready) || (probe.ollama_reachable && probe.model_installed);
  if (!s.acoustic_ready) s.total_download_bytes = manifest.acoustic.size;
  if (!llm_available)
    s.total_download_bytes =
        saturating_add(s.total_download_bytes, saturating_add(manifest.llama_runtime.size, manifest.weights.size));
  // Installed files are not enough: without the user's confirmation this stays false.
  s.all_ready = confirmed && s.acoustic_ready && llm_available;
  const fs::path root = court_models_root(data_root);
  s.disk_usage_bytes = compute_dir_size(root);
  s.platform = std::string(auth::kPlatformTag);
  // A path on Linux may hold bytes that are not valid UTF-8, which JSON text cannot carry.
  s.models_dir = util::from_utf8_lossy(root.string());
  return s;
}

// Calls itself for each subfolder. A folder that cannot be opened, or does not exist yet, adds 0.
std::uint64_t compute_dir_size(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Looks at the entry itself and not at a link's target, so a link to a parent folder cannot
    // cause endless recursion.
    auto st = it->symlink_status(ec);
    // Skips just this entry; the next increment resets `ec`.
    if (ec) continue;
    if (fs::is_directory(st)) {
      total = saturating_add(total, compute_dir_size(it->path()));
    } else if (fs::is_regular_file(st)) {
      auto size = fs::file_size(it->path(), ec);
      if (!ec) total = saturating_add(total, size);
    }
  }
  return total;
}

std::expected<void, std::string> remove_all_court_models(const fs::path& data_root) {
  const fs::path root = court_models_root(data_root);
  std::error_code ec;
  // Does not follow a link, so a root that is a dangling link still counts as existing and is
  // removed. remove_all then deletes the link, not its target.
  auto st = fs::symlink_status(root, ec);
  if (ec || !fs::exists(st)) return {};
  fs::remove_all(root, ec);
  if (ec) return std::unexpected("清理本地开庭模型目录失败: " + proc_util::errno_text(ec.value()));
  return {};
}

}  // namespace court_models
