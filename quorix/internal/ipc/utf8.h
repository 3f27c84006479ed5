// Texts from the host system (paths, OS error texts) may hold bytes that are
// not UTF-8; a protobuf string field must be UTF-8 or no reader decodes the
// message. Texts that go into events pass through here at their source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorix::ipc {

// Byte length of the character at the start of non-empty `text`: the length
// of its well-formed UTF-8 sequence, or 1 for a byte that starts none.
size_t Utf8CharLength(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD; valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace quorix::ipc
