// Where the local court models live under the data root and when each one
// counts as installed. Nothing here takes a lock or computes a digest.
#pragma once

#include <cstdint>
#include <filesystem>

namespace court_models {

// <data root>/out/vault/court_models
std::filesystem::path court_models_root(const std::filesystem::path& data_root);
// The installed acoustic engine, handed to the live worker.
std::filesystem::path acoustic_dir(const std::filesystem::path& data_root);
// The acoustic engine of an earlier release; only its presence is read.
std::filesystem::path legacy_acoustic_v1_dir(const std::filesystem::path& data_root);
// The language-model runtime folder and its executable.
std::filesystem::path llama_dir(const std::filesystem::path& data_root);
std::filesystem::path llama_server_bin_path(const std::filesystem::path& data_root);
// The language-model weights.
std::filesystem::path gemma_gguf_path(const std::filesystem::path& data_root);
// Archives while they download and until they are unpacked.
std::filesystem::path downloads_dir(const std::filesystem::path& data_root);

// Each of the acoustic engine's five files is a regular file (a link to one
// counts).
bool is_acoustic_ready(const std::filesystem::path& data_root);
// The runtime executable is a regular file.
bool is_llama_runtime_ready(const std::filesystem::path& data_root);
// The weights are a regular file of exactly `expected_size` bytes.
bool is_gemma_weights_ready(const std::filesystem::path& data_root, std::uint64_t expected_size);

}  // namespace court_models
