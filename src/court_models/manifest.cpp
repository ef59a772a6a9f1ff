/*
 * Builds the list of what can be downloaded and decides which addresses may be used for it. An
 * item's digest acts as the gate: it is tested when the built-in item is made and again when the
 * addresses are requested. Sizes are kept whatever the digest, since the readiness test of the
 * weights and the download totals use them too.
 */
#include "court_models/manifest.h"

#include <string_view>

#include "auth/constants.h"
#include "state/known_hosts.h"

namespace court_models {

namespace {

// Sizes of the published files.
constexpr std::uint64_t kAcousticArchiveSize = 198011852;
constexpr std::uint64_t kLlamaArchiveSize = 12469047;
// is_gemma_weights_ready compares the installed file with this exact number, so it must change
// together with the published file; otherwise a complete file counts as missing.
constexpr std::uint64_t kWeightsSize = 2841481184;

// Digests of the files published for this platform; an empty one means that
// nothing is published yet.
constexpr std::string_view kAcousticArchiveSha256 = "";
constexpr std::string_view kLlamaArchiveSha256 = "";
constexpr std::string_view kWeightsSha256 = "";

// Appended to both the hub and the mirror base URL, so the two must offer the same path.
constexpr std::string_view kWeightsPath = "/ggml-org/gemma-4-E2B-it-GGUF/resolve/main/gemma-4-E2B-it-Q4_0.gguf";

ManifestItem published(std::uint64_t size, std::string_view digest, std::vector<std::string> sources,
                       std::vector<std::string> domestic = {}) {
  ManifestItem item;
  item.size = size;
  item.sha256 = std::string(digest);
  if (is_sha256_hex(item.sha256)) {
    item.sources = std::move(sources);
    item.domestic_sources = std::move(domestic);
  }
  return item;
}

std::string download_host_url(const std::string& name) {
  return std::string(auth::kDownloadHost) + "/court-models/" + name;
}

}  // namespace

bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::vector<std::string> ManifestItem::ordered_sources(bool prefer_domestic) const {
  // Repeats the test in published(), because a manifest can also be filled in without that
  // function.
  if (!is_sha256_hex(sha256)) return {};
  // With sources {A} and domestic_sources {B}, preferring domestic gives B, A and otherwise A, B.
  // The other list is kept as a fallback.
  const auto& first = prefer_domestic ? domestic_sources : sources;
  const auto& second = prefer_domestic ? sources : domestic_sources;
  std::vector<std::string> out(first);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Names both the file on the download host and its copy in the downloads folder, so a change here
// affects both.
std::string acoustic_archive_name() { return "court-acoustic-v2-" + std::string(auth::kPlatformTag) + ".tar.gz"; }
std::string llama_archive_name() { return "court-llama-v1-" + std::string(auth::kPlatformTag) + ".tar.gz"; }

CourtModelManifest CourtModelManifest::builtin() {
  CourtModelManifest m;
  m.acoustic = published(kAcousticArchiveSize, kAcousticArchiveSha256, {download_host_url(acoustic_archive_name())});
  m.llama_runtime = published(kLlamaArchiveSize, kLlamaArchiveSha256, {download_host_url(llama_archive_name())});
  m.weights = published(kWeightsSize, kWeightsSha256, {std::string(state::hosts::kModelHubBaseUrl) + std::string(kWeightsPath)},
                        {std::string(state::hosts::kModelHubMirrorBaseUrl) + std::string(kWeightsPath)});
  m.ollama_port = state::hosts::kOllamaPort;
  return m;
}

}  // namespace court_models
