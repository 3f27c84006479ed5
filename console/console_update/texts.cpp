/*
 * Builds the texts that quote a value, escaping it byte by byte so that control characters show up
 * as visible escapes.
 */
#include "console/console_update/texts.h"

#include <cstdio>

namespace zub::console_update::texts {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string invalid_channel(std::string_view channel, std::string_view allowed) {
  return "无效更新渠道 " + debug_quoted(channel) + "（允许: " + std::string(allowed) + "）";
}

}  // namespace zub::console_update::texts
