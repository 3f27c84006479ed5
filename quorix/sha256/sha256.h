// SHA-256 as lower-case hexadecimal text, over bytes that arrive in pieces or
// all at once. Shared by the file digests, the download and the payload
// checks, so it depends on nothing but OpenSSL (opened on first use).
#pragma once

#include <string>
#include <string_view>

namespace quorix::sha256 {

// A digest being fed piece by piece.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void Update(std::string_view bytes);
  std::string Hex();  // 64 lower-case hexadecimal digits; ends the stream

 private:
  void* ctx_;
};

// Lower-case hexadecimal SHA-256 of bytes in memory.
std::string Hex(std::string_view bytes);

}  // namespace quorix::sha256
