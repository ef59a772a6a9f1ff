// The test certificate of FakeHttpsServer: a P-256 key and a self-signed
// certificate for the address 127.0.0.1, valid for a day.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "support/fake_http.h"

namespace testsupport {

namespace {

// These deleters free the OpenSSL objects even when check() throws halfway.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, being self-signed. The "hash" identifier is
  // computed from its public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open");
  int ok = write(f);
  // Closed before the check, so a failed write does not leak the file.
  std::fclose(f);
  check(ok == 1, "write");
}

}  // namespace

LoopbackCertificate make_loopback_certificate(const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour back tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Marked as an authority because clients name this same certificate as their CA file.
  add_extension(x, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Clients match an IP address against this entry.
  add_extension(x, NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(x, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all the fields above; success returns its
  // size, hence the test for more than 0.
  check(X509_sign(x, key.get(), EVP_sha256()) > 0, "sign");
  LoopbackCertificate out{(dir / "loopback_cert.pem").string(), (dir / "loopback_key.pem").string()};
  write_pem(out.cert_pem, [&](FILE* f) { return PEM_write_X509(f, x); });
  // No cipher is given, so the key is stored unencrypted and the server loads it without a
  // passphrase.
  write_pem(out.key_pem,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace testsupport
