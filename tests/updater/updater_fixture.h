// Shared pieces of the update tests: a release signer with a key made for
// the test, signed manifests, release archives and a configuration that
// keeps everything inside a temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/constants.h"
#include "updater/config.h"
#include "updater/manifest.h"
#include "util/json.h"

namespace updatertest {

// An Ed25519 key pair made for one test.
class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;
  std::string public_hex() const;
  std::string sign(std::string_view message) const;  // 64 bytes

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// A payload for this platform with the given version, addresses and digest.
inline util::Json payload_json(const std::string& version, std::vector<std::string> urls, const std::string& sha256,
                               std::uint64_t size = 0) {
  return {{"v", 1},
          {"platform", std::string(auth::kPlatformTag)},
          {"version", version},
          {"release_notes", "notes " + version},
          {"download_urls", std::move(urls)},
          {"dmg_size_bytes", size},
          {"dmg_sha256", sha256},
          {"published_at", 1760000000}};
}

// The envelope of `payload_text` signed by `signer` (exactly these bytes).
updater::SignedReleaseManifest sign_text(const TestSigner& signer, const std::string& payload_text,
                                         const std::string& alg = "Ed25519");
inline updater::SignedReleaseManifest sign_payload(const TestSigner& signer, const util::Json& payload) {
  return sign_text(signer, util::dump_compact(payload));
}

// A configuration that trusts `signer` and works under `root`.
updater::UpdateConfig test_config(const TestSigner& signer, const std::filesystem::path& root);

// A release archive: Tessorin/ with a tessorin_desktop that writes
// "launched <tag>" to "launched" beside itself, and runtime/core/schema.sql
// holding `tag`.
std::string release_archive(const std::filesystem::path& work, const std::string& tag);

// A pid that belonged to a process that has ended and been reaped.
int ended_pid();

}  // namespace updatertest
