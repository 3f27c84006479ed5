/*
 * Decodes UTF-8 strictly and builds validation, repair and quoting on top of that. DecodeRune is
 * the single judge of what is well formed; the loops in the other functions advance by the length
 * it returns, or deal with one byte when it returns 0. Quote also asks Unprintable which valid
 * characters need an escape.
 */
#include "quorix/internal/errs/text.h"

namespace quorix {
namespace {

// Writes the highest digit first and drops bits above `digits`: 0x202e with 4 digits gives "202e",
// and 1 with 2 digits gives "01".
void Hex(std::string& out, uint32_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(value >> (4 * i)) & 0xF]);
}

// Characters beyond ASCII that print nothing visible or reorder text:
// controls, spaces other than the ASCII blank, format characters, private
// use and non-characters.
bool Unprintable(uint32_t r) {
  // The test against 0xFFFE catches the last two code points of every plane, for example 0x1FFFE
  // and 0x1FFFF.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C ||
         r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE ||
         (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

}  // namespace

// The caller must keep i below s.size(), as the first byte is read unchecked. On a 0 return *rune
// is left untouched.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  uint32_t r = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length. The bytes C0 AF decode to 0x2F,
    // below 0x80, and are refused at the end as overlong.
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or anything from 0xF8 up cannot start a sequence.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

size_t Utf8CharLength(std::string_view text) {
  uint32_t rune = 0;
  const size_t n = DecodeRune(text, 0, &rune);
  return n == 0 ? 1 : n;
}

bool IsValidUtf8(std::string_view text) {
  uint32_t rune = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = DecodeRune(text, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  uint32_t rune = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = DecodeRune(text, i, &rune);
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the very next one; the three-byte
      // replacement can make the result longer than the input.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      out += "\\x";
      Hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          Hex(out, r, 2);
        } else if (r >= 0x80 && Unprintable(r)) {
          if (r < 0x10000) {
            out += "\\u";
            Hex(out, r, 4);
          } else {
            out += "\\U";
            Hex(out, r, 8);
          }
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace quorix
