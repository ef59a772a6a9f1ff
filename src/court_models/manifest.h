// What the court model download fetches: for each item its sources, size and
// SHA-256 digest, and the port of the local Ollama service that can stand in
// for the language model. The built-in manifest holds the published files;
// tests put their own on the application state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace court_models {

struct ManifestItem {
  std::vector<std::string> sources;           // tried in this order
  std::vector<std::string> domestic_sources;  // tried first when domestic mirrors are preferred
  std::uint64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits; empty when none is published

  // The addresses to try in order. An item without a well-formed digest has
  // none: bytes that cannot be verified are never fetched.
  std::vector<std::string> ordered_sources(bool prefer_domestic) const;
};

struct CourtModelManifest {
  ManifestItem acoustic;       // the acoustic engine archive
  ManifestItem llama_runtime;  // the llama-server runtime archive
  ManifestItem weights;        // the GGUF weights file
  std::uint16_t ollama_port = 0;

  // The published files of this platform, from the maker's download host and
  // the model hub (mirror second). No digest is published for this platform
  // yet, so no item lists a source.
  static CourtModelManifest builtin();
};

// "court-acoustic-v2-<platform tag>.tar.gz" and "court-llama-v1-<platform tag>.tar.gz".
std::string acoustic_archive_name();
std::string llama_archive_name();

// True for exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(const std::string& text);

}  // namespace court_models
