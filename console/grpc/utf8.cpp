/*
 * Turns arbitrary bytes into valid UTF-8 in one forward walk, copying whole sequences and putting
 * U+FFFD in place of broken ones.
 */
#include "console/grpc/utf8.h"

#include <cstdint>

namespace zub::grpc {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `invalid` set to
// how many bytes form the maximal invalid subpart.
size_t valid_length(std::string_view s, size_t i, size_t& invalid) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  invalid = 1;
  if (c < 0x80) return 1;
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte has a narrower range after some leads, which shuts out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t n = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) return 0;
    // For E2 82 41 the 82 fits and this becomes 2, then 41 does not: one U+FFFD stands for E2 82
    // and "A" is kept.
    invalid = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t invalid = 1;
    const size_t n = valid_length(bytes, i, invalid);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += invalid;
    }
  }
  return out;
}

}  // namespace zub::grpc
