// OpenSSL's libcrypto, opened by the first digest, signature check or plan
// seal rather than at program start: only the check, download, apply and
// worker requests use it, and loading it costs the others about as much as
// the rest of their run. OpenSSL's headers give the types only.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quorix::crypto {

// The libcrypto functions the sidecar calls.
struct LibCrypto {
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_DigestInit_ex) digest_init_ex;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final_ex;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init;
  decltype(&::EVP_DigestVerify) digest_verify;
  decltype(&::HMAC) hmac;
  decltype(&::CRYPTO_memcmp) memcmp;
};

// The library, opened once per process (safe from many threads at once).
// libcrypto is part of every system the program runs on, as it was a
// library the loader had to find before main; when it cannot be opened all
// the same, the process ends here the way the loader would have ended it,
// with the reason on standard error and exit status 127.
const LibCrypto& Library();

}  // namespace quorix::crypto
