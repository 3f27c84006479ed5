/*
 * Builds a throwaway two-level certificate chain in memory and saves what a TLS server and its
 * clients need. MakeTestCertificates generates both keys, makes the CA first because the server
 * certificate takes its issuer name and signature from it, then writes three PEM files. The CA's
 * private key is not written, so nothing more can be issued from it once the call returns.
 */
#include "testing/release_server/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace zub::release_server {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // The certificate stores its own copy, so the extension is freed whether or not adding it
  // worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` makes the certificate self-signed: it becomes its own signer and `key` signs it.
// Returns null when an extension or the signature fails.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                 bool is_ca) {
  CertPtr cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // Must follow the subject entry above: a self-signed certificate copies its own subject here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field set before.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return CertPtr(nullptr, &X509_free);
  }
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing comes first in the expression so that it happens even after a failed write, and a
  // failed flush counts too.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool MakeTestCertificates(const std::string& dir, TestCertificates* out, std::string* error) {
  KeyPtr ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPtr server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !server_key) {
    *error = "key generation failed";
    return false;
  }
  CertPtr ca = MakeCert(ca_key.get(), "Release Test CA", nullptr, nullptr, 1, true);
  if (!ca) {
    *error = "CA certificate failed";
    return false;
  }
  CertPtr server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  if (!server) {
    *error = "server certificate failed";
    return false;
  }
  out->ca_file = dir + "/ca.pem";
  out->cert_file = dir + "/server.pem";
  out->key_file = dir + "/server-key.pem";
  if (!WritePem(out->ca_file, ca.get(), nullptr) ||
      !WritePem(out->cert_file, server.get(), nullptr) ||
      !WritePem(out->key_file, nullptr, server_key.get())) {
    *error = "cannot write PEM files into " + dir;
    return false;
  }
  return true;
}

}  // namespace zub::release_server
