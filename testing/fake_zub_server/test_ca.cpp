/*
 * Builds a self-signed authority and a server certificate signed by it, in memory with OpenSSL,
 * and returns them as PEM text. Each certificate is made in the same order: key, subject and
 * dates, issuer, extensions, then the signature, which covers all that was set before. The
 * authority's private key is freed without being returned or written, so nothing more can be
 * issued under it.
 */
#include "testing/fake_zub_server/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace zub::testing {
namespace {

// The caller owns the key and releases it with EVP_PKEY_free.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer and is not null-terminated, so it is copied by length
  // before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher or passphrase the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The value "hash" is computed from the subject's public key found through this context, so
  // new_cert must have set the key already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is still owned here.
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until 24 hours ahead, which tolerates a slightly slow clock.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Zub Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "zub test server", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + n);
  for (const auto& a : ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + a);
  add_extension(cert, ca, NID_basic_constraints, "CA:FALSE");
  add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca, NID_subject_alt_name, san);
  // Signed with the authority's key, not the server's own, to match the issuer name.
  X509_sign(cert, ca_key, EVP_sha256());

  TestCertificates out;
  out.ca_pem = pem_of(ca);
  out.server_cert_pem = pem_of(cert);
  out.server_key_pem = pem_of(key);
  std::filesystem::create_directories(dir);
  out.ca_file = dir / "test-ca.pem";
  std::ofstream(out.ca_file, std::ios::binary) << out.ca_pem;
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace zub::testing
