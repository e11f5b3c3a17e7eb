#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zantrivola::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

KeyPtr NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EVP_EC_gen");
  return KeyPtr(key, EVP_PKEY_free);
}

// The context names both issuer and subject so hash and keyid values can resolve. This is why the
// CA gets its subject key id before the server's authority key id is added.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(EVP_PKEY* key, const char* cn, long serial) {
  CertPtr cert(X509_new(), X509_free);
  Check(cert != nullptr, "X509_new");
  // Value 2 encodes X.509 version 3, which the extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

void WritePEM(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "fopen");
  // A null cert means the key is written, unencrypted.
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "PEM_write");
}

}  // namespace

TestPKI MakeTestPKI(const std::filesystem::path& dir, const std::string& name,
                    const std::vector<std::string>& extra_ips) {
  std::filesystem::create_directories(dir);
  static long serial = 1;

  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCert(ca_key.get(), ("zantrivola " + name + " CA").c_str(), serial++);
  // Issuer equal to subject makes the CA self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign CA");

  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), "127.0.0.1", serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  AddExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  std::string san = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& ip : extra_ips) san += ",IP:" + ip;
  AddExt(cert.get(), ca.get(), NID_subject_alt_name, san.c_str());
  AddExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign server");

  // File names come from name alone, so two calls with the same dir and name overwrite each
  // other's files.
  TestPKI pki{dir / (name + "-ca.pem"), dir / (name + "-server.pem"),
              dir / (name + "-server-key.pem")};
  WritePEM(pki.ca_cert, ca.get(), nullptr);
  WritePEM(pki.server_cert, cert.get(), nullptr);
  WritePEM(pki.server_key, nullptr, key.get());
  return pki;
}

}  // namespace zantrivola::testing
