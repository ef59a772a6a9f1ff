/*
 * Checks how the state of the model folder, the confirmation flag and a reachable Ollama combine
 * into one status record. The fixture builds parts of the tree under a temporary root, status()
 * inspects it with a manifest whose port points at the fake Ollama or at a closed port, and the
 * tests compare readiness flags, bytes still to download and disk use. The last test also checks
 * that measuring and removing the folder do not follow links.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "court_fixture.h"
#include "court_models/paths.h"
#include "court_models/status.h"

namespace courttest {
namespace {

namespace fs = std::filesystem;
using court_models::CourtModelManifest;
using court_models::inspect_court_models_status;

constexpr std::uint64_t kWeights = 2841481184;
constexpr std::uint64_t kAcousticArchive = 198011852;
// The weights plus 12469047 bytes for the runtime; the two are counted together when Ollama does
// not serve the model.
constexpr std::uint64_t kRuntimeAndWeights = 2853950231;

const char* const kAcousticFiles[] = {"lib/libsherpa-onnx-c-api.so", "models/silero_vad.onnx",
                                      "models/campplus_zh_en.onnx", "models/sense_voice/model.int8.onnx",
                                      "models/sense_voice/tokens.txt"};

class ModelsStatus : public QuietNetwork, public ::testing::Test {
 protected:
  TempDir root;
  FakeHttpServer ollama;
  const fs::path models = court_models::court_models_root(root.path());

  // Each call picks the port anew, so one test can switch Ollama on and off between inspections.
  CourtModelManifest manifest(bool ollama_serves) {
    auto m = CourtModelManifest::builtin();
    if (ollama_serves) serve_tags(ollama, {"gemma4:e2b"});
    m.ollama_port = static_cast<std::uint16_t>(ollama_serves ? ollama.port() : testsupport::closed_loopback_port());
    return m;
  }
  court_models::CourtLocalModelsStatus status(bool confirmed, bool ollama_serves) {
    return inspect_court_models_status(manifest(ollama_serves), root.path(), confirmed, "gemma4:e2b", false);
  }
  // Writes one-byte files, since presence is enough to make these ready, unlike the weights.
  // `skip` leaves out the entry whose path equals it.
  void install_acoustic(const char* skip = nullptr) {
    for (const char* f : kAcousticFiles)
      if (skip == nullptr || std::string(f) != skip) root.write(("out/vault/court_models/acoustic_v2/" + std::string(f)), "x");
  }
  void install_runtime() { root.write("out/vault/court_models/llama_v1/bin/llama-server", "#!/bin/sh\n"); }
  // A sparse weights file of `size` bytes.
  void install_weights(std::uint64_t size) {
    fs::create_directories(models / "models");
    std::ofstream(court_models::gemma_gguf_path(root.path())).close();
    // Sets the length without writing gigabytes; the file was emptied just before, so the size
    // from an earlier call does not matter.
    fs::resize_file(court_models::gemma_gguf_path(root.path()), size);
  }
};

TEST_F(ModelsStatus, MissingFolder) {
  for (bool ollama_serves : {false, true}) {
    auto s = status(true, ollama_serves);
    EXPECT_FALSE(s.acoustic_ready || s.acoustic_upgrade_available || s.llama_runtime_ready || s.gemma_weights_ready);
    EXPECT_EQ(s.ollama_reachable, ollama_serves);
    EXPECT_EQ(s.ollama_gemma_installed, ollama_serves);
    EXPECT_FALSE(s.all_ready);
    EXPECT_EQ(s.disk_usage_bytes, 0u);
    // Without Ollama all three parts are due: 198011852 + 2853950231 = 3051962083. With it only
    // the acoustic archive is left.
    EXPECT_EQ(s.total_download_bytes, ollama_serves ? kAcousticArchive : 3051962083u);
    EXPECT_EQ(s.platform, "linux-x86_64");
    EXPECT_EQ(s.models_dir, models.string());
  }
  // Removing a folder that was never there counts as success.
  EXPECT_TRUE(court_models::remove_all_court_models(root.path()));
}

TEST_F(ModelsStatus, WeightsNeedTheirExactSize) {
  install_acoustic();
  install_runtime();
  for (std::uint64_t size : {kWeights - 1, kWeights + 1, kWeights}) {
    SCOPED_TRACE(size);
    install_weights(size);
    auto s = status(true, false);
    const bool exact = size == kWeights;
    EXPECT_EQ(s.gemma_weights_ready, exact);
    EXPECT_EQ(s.all_ready, exact);
    // One byte short and one byte over both count as not ready, and then the runtime is charged
    // again too, although its file is present.
    EXPECT_EQ(s.total_download_bytes, exact ? 0 : kRuntimeAndWeights);
    EXPECT_EQ(status(true, true).total_download_bytes, 0u) << "Ollama serves the model";
  }
}

TEST_F(ModelsStatus, ReadinessTable) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool confirmed;
    bool ollama_serves;
    bool acoustic_ready, upgrade, all_ready;
  };
  const Case cases[] = {
      {"tokens missing, older engine beside it",
       [&] {
         install_acoustic("models/sense_voice/tokens.txt");
         fs::create_directories(models / "acoustic_v1");
       },
       true, false, false, true, false},
      {"Ollama stands in for runtime and weights", [&] { install_acoustic(); }, true, true, true, false, true},
      {"not confirmed, everything present",
       [&] {
         install_acoustic();
         install_runtime();
         install_weights(kWeights);
       },
       false, true, true, false, false},
      {"a link to a regular file counts",
       [&] {
         install_acoustic("models/silero_vad.onnx");
         root.write("elsewhere/vad.onnx", "v");
         fs::create_symlink(root / "elsewhere/vad.onnx", models / "acoustic_v2/models/silero_vad.onnx");
       },
       true, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so the previous case's files must go before setup builds its own.
    fs::remove_all(models);
    c.setup();
    auto s = status(c.confirmed, c.ollama_serves);
    EXPECT_EQ(s.confirmed, c.confirmed);
    EXPECT_EQ(s.acoustic_ready, c.acoustic_ready);
    EXPECT_EQ(s.acoustic_upgrade_available, c.upgrade);
    // More than having the files: the unconfirmed case has everything present and still expects
    // false.
    EXPECT_EQ(s.all_ready, c.all_ready);
  }
}

TEST_F(ModelsStatus, DiskUsageCountsRegularFilesOnly) {
  root.write("out/vault/court_models/downloads/a.tar.gz.part", std::string(1000, 'a'));
  root.write("out/vault/court_models/models/deep/b.bin", std::string(24, 'b'));
  root.write("big_outside.bin", std::string(50000, 'c'));
  fs::create_symlink(root / "big_outside.bin", models / "link_to_file");
  // Points back at a folder that contains it, so a walk that followed it would go round in
  // circles.
  fs::create_symlink(root.path(), models / "link_to_dir");
  ASSERT_EQ(::mkfifo((models / "fifo").c_str(), 0600), 0);
  // 1000 + 24 = 1024: the unfinished download counts, while the FIFO and the linked 50000 bytes do
  // not.
  EXPECT_EQ(court_models::compute_dir_size(models), 1024u);
  EXPECT_EQ(status(false, false).disk_usage_bytes, 1024u);
  EXPECT_EQ(court_models::compute_dir_size(root / "nothing"), 0u);

  ASSERT_TRUE(court_models::remove_all_court_models(root.path()));
  EXPECT_FALSE(fs::exists(models));
  EXPECT_TRUE(fs::exists(root / "big_outside.bin")) << "links are removed, not followed";
}

}  // namespace
}  // namespace courttest
