/*
 * Computes SHA-256 through OpenSSL functions reached by crypto::Library(), with one digest context
 * owned by each Stream from constructor to destructor. Update may run any number of times, but Hex
 * finalises the context, so it must come last and only once.
 */
#include "quorix/sha256/sha256.h"

#include "quorix/internal/crypto/libcrypto.h"

namespace quorix::sha256 {

Stream::Stream() : ctx_(crypto::Library().md_ctx_new()) {
  const crypto::LibCrypto& lib = crypto::Library();
  lib.digest_init_ex(static_cast<EVP_MD_CTX*>(ctx_), lib.sha256(), nullptr);
}

Stream::~Stream() { crypto::Library().md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Stream::Update(std::string_view bytes) {
  crypto::Library().digest_update(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Stream::Hex() {
  static const char kDigits[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto::Library().digest_final_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    // The high half goes first: byte 0x0A becomes "0a".
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 0xF];
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  Stream s;
  s.Update(bytes);
  return s.Hex();
}

}  // namespace quorix::sha256
