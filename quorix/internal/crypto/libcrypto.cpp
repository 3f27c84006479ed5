/*
 * Fills a table of function pointers from the shared library on first use: Library() runs Open()
 * once through its static local, and later calls return the same table. The binds are chained
 * without checks between them, since the loader object keeps the first failure and stores nothing
 * after it.
 */
#include "quorix/internal/crypto/libcrypto.h"

#include <openssl/opensslv.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "quorix/internal/dynload/library.h"

namespace quorix::crypto {

namespace {

// The stable name of the library the program was built against.
constexpr char kLibCryptoName[] =
    "libcrypto.so." QUORIX_DYNLOAD_EXPANDED_TEXT(OPENSSL_SHLIB_VERSION);

const LibCrypto* Open() {
  auto lib = std::make_unique<LibCrypto>();
  dynload::Library library("cryptography library", kLibCryptoName);
  library.Bind("EVP_sha256", lib->sha256)
      .Bind("EVP_MD_CTX_new", lib->md_ctx_new)
      .Bind("EVP_MD_CTX_free", lib->md_ctx_free)
      .Bind("EVP_DigestInit_ex", lib->digest_init_ex)
      .Bind("EVP_DigestUpdate", lib->digest_update)
      .Bind("EVP_DigestFinal_ex", lib->digest_final_ex)
      .Bind("EVP_PKEY_new_raw_public_key", lib->pkey_new_raw_public_key)
      .Bind("EVP_PKEY_free", lib->pkey_free)
      .Bind("EVP_DigestVerifyInit", lib->digest_verify_init)
      .Bind("EVP_DigestVerify", lib->digest_verify)
      .Bind("HMAC", lib->hmac)
      .Bind("CRYPTO_memcmp", lib->memcmp);
  // One test after the last bind covers the opening and every lookup, so no table with an unset
  // pointer is returned.
  if (const Error& e = library.error()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    std::_Exit(127);
  }
  return lib.release();  // lives as long as the process
}

}  // namespace

const LibCrypto& Library() {
  static const LibCrypto* const loaded = Open();
  return *loaded;
}

}  // namespace quorix::crypto
