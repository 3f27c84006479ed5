// Minimal UTF-8 stepping for the console's text rules (trimming, redaction).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace zub::console {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at `pos`: {code point, byte length}. A byte that
// does not start a valid sequence yields {kInvalidCodePoint, 1}; past the end
// yields {0, 0}.
inline std::pair<char32_t, std::size_t> utf8_decode(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidCodePoint, 1};
  }
  if (pos + len > s.size()) return {kInvalidCodePoint, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kInvalidCodePoint, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidCodePoint, 1};
  return {cp, len};
}

// Start of the code point that ends right before `end`.
inline std::size_t utf8_previous(std::string_view s, std::size_t end) {
  std::size_t pos = end;
  int steps = 0;
  while (pos > 0 && steps < 4) {
    --pos;
    ++steps;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) break;
  }
  return pos;
}

// True when every byte belongs to a valid UTF-8 sequence.
inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto [cp, len] = utf8_decode(s, pos);
    if (cp == kInvalidCodePoint) return false;
    pos += len;
  }
  return true;
}

}  // namespace zub::console
