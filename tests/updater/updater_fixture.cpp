/*
 * Builds the inputs of update tests: real Ed25519 signatures, the manifest envelope around them, a
 * matching configuration and a packed release tree. Passing the same TestSigner to sign_text and
 * test_config makes the configured public key match the manifest's signature. Failures of OpenSSL
 * or of starting the child process are thrown as std::runtime_error, so a test never goes on with
 * half-made input.
 */
#include "updater_fixture.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "proc_util/process.h"
#include "support/tar_writer.h"
#include "support/temp_dir.h"
#include "util/crypto.h"

namespace updatertest {

// Defined here so that the header needs no OpenSSL. EVP_PKEY_free accepts null, so the constructor
// may throw before pkey is set.
struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_->pkey == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

// Must stay in this file: the unique_ptr can delete Key only where its definition is known.
TestSigner::~TestSigner() = default;

std::string TestSigner::public_hex() const {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &len) != 1) throw std::runtime_error("public key");
  return util::to_hex(raw, len);
}

std::string TestSigner::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 hashes internally, so no digest is named and the message goes in with one call. The
  // chain stops at the first failure, and ctx is freed on both paths before the throw.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("signing failed");
  return sig;
}

updater::SignedReleaseManifest sign_text(const TestSigner& signer, const std::string& payload_text,
                                         const std::string& alg) {
  updater::SignedReleaseManifest m;
  m.payload_b64 = util::base64_encode(payload_text);
  // The signature covers the raw payload text, not its Base64 form.
  m.signature_b64 = util::base64_encode(signer.sign(payload_text));
  m.alg = alg;
  m.key_id = "test-key";
  return m;
}

updater::UpdateConfig test_config(const TestSigner& signer, const std::filesystem::path& root) {
  updater::UpdateConfig c;
  c.public_key_hex = signer.public_hex();
  c.updates_dir = root / "home" / ".tessorin" / "updates";
  c.install_target = root / "apps" / "Tessorin";
  return c;
}

std::string release_archive(const std::filesystem::path& work, const std::string& tag) {
  const std::string launcher = "#!/bin/sh\nprintf 'launched %s' '" + tag + "' > \"$(dirname \"$0\")/launched\"\n";
  const auto path = work / ("release_" + tag + ".tar.gz");
  testsupport::write_tar_gz(path, {testsupport::dir("Tessorin"),
                                   testsupport::file("Tessorin/tessorin_desktop", launcher, 0755),
                                   testsupport::file("Tessorin/runtime/core/schema.sql", "-- schema " + tag + "\n")});
  return testsupport::read_file(path);
}

int ended_pid() {
  auto child = proc_util::spawn(proc_util::Command("/bin/true"));
  if (!child) throw std::runtime_error(child.error());
  int pid = child->pid();
  // Reaps the child. Without this the pid would still name a zombie, which looks alive to a
  // signal-0 check.
  child->wait();
  return pid;
}

}  // namespace updatertest
