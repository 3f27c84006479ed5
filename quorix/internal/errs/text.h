// Texts that go into errors and protocol events. A protobuf string must be
// UTF-8 or no reader decodes the message, and a value placed in a message
// must not be able to forge or break it; so texts from the host system
// (paths, OS error texts) and outside values pass through here at their source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorix {

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF) with its code point in *rune, or 0 when
// the bytes there start none.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Byte length of the character at the start of non-empty `text`: the length
// of its well-formed UTF-8 sequence, or 1 for a byte that starts none.
size_t Utf8CharLength(std::string_view text);

bool IsValidUtf8(std::string_view text);

// `text` with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD; valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

// The "%q" form: double quotes around the text, a backslash before a quote or
// backslash inside it, and escapes for control characters, bytes that are not
// UTF-8 and other unprintable characters.
std::string Quote(std::string_view s);

}  // namespace quorix
