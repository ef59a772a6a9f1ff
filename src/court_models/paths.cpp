/*
 * Derives each location from the data root and tests what is installed there. All paths lie under
 * court_models_root, so measuring or deleting that one folder also covers unfinished downloads and
 * the older engine. The tests look at file type and, for the weights, size; they do not read
 * contents.
 */
#include "court_models/paths.h"

#include <array>
#include <system_error>

namespace court_models {

namespace fs = std::filesystem;

namespace {

// The acoustic engine's files, in the order they are tested.
constexpr std::array<const char*, 5> kAcousticFiles{
    "lib/libsherpa-onnx-c-api.so", "models/silero_vad.onnx", "models/campplus_zh_en.onnx",
    "models/sense_voice/model.int8.onnx", "models/sense_voice/tokens.txt"};

// The error_code overload does not throw for a file system error: a missing or unreadable path
// simply gives false.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path court_models_root(const fs::path& data_root) { return data_root / "out" / "vault" / "court_models"; }
fs::path acoustic_dir(const fs::path& data_root) { return court_models_root(data_root) / "acoustic_v2"; }
fs::path legacy_acoustic_v1_dir(const fs::path& data_root) { return court_models_root(data_root) / "acoustic_v1"; }
fs::path llama_dir(const fs::path& data_root) { return court_models_root(data_root) / "llama_v1"; }
fs::path llama_server_bin_path(const fs::path& data_root) { return llama_dir(data_root) / "bin" / "llama-server"; }
fs::path gemma_gguf_path(const fs::path& data_root) {
  return court_models_root(data_root) / "models" / "gemma-4-E2B-it-Q4_0.gguf";
}
fs::path downloads_dir(const fs::path& data_root) { return court_models_root(data_root) / "downloads"; }

bool is_acoustic_ready(const fs::path& data_root) {
  const fs::path dir = acoustic_dir(data_root);
  for (const char* rel : kAcousticFiles)
    if (!is_regular(dir / rel)) return false;
  return true;
}

bool is_llama_runtime_ready(const fs::path& data_root) { return is_regular(llama_server_bin_path(data_root)); }

bool is_gemma_weights_ready(const fs::path& data_root, std::uint64_t expected_size) {
  const fs::path p = gemma_gguf_path(data_root);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  // On failure file_size returns the largest value and sets `ec`, so `ec` is tested before the
  // size is trusted. A truncated file fails the comparison and counts as missing.
  auto size = fs::file_size(p, ec);
  return !ec && size == expected_size;
}

}  // namespace court_models
