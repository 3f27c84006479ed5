// Small text helpers for error messages that end up in protocol events,
// which must be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quorix::sdk {

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD.
std::string ValidUtf8(std::string_view s);

// `s` in double quotes with backslash escapes for the quote, the backslash
// and anything not printable (invalid UTF-8 bytes as \xNN).
std::string QuoteText(std::string_view s);

}  // namespace quorix::sdk
