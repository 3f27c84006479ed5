/*
 * Walks byte strings one UTF-8 sequence at a time. SequenceLength judges the front of a view, and
 * its callers turn a 0 into a length of 1, a false result or a replacement character.
 */
#include "quorix/internal/ipc/utf8.h"

#include <cstdint>

namespace quorix::ipc {
namespace {

// Length of the well-formed sequence at the start of `s`, or 0.
size_t SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // The bounds test comes first, so a sequence cut off by the end of `s` yields 0 instead of a
  // read past it.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

size_t Utf8CharLength(std::string_view text) {
  const size_t n = SequenceLength(text);
  return n == 0 ? 1 : n;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = SequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = SequenceLength(text);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Skipping a single byte lets the next one be judged afresh: E2 82 41 becomes two U+FFFD and
      // then "A".
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace quorix::ipc
