// File work the console shares: the system's error text, reading a whole
// file, and replacing a file whole so that a crash never leaves half of it.
#pragma once

#include <filesystem>
#include <string>

#include "console/result.h"

namespace zub::console {

// "<strerror> (os error N)", the form every system error text takes.
std::string os_error_text(int error);

// The whole content of `path`. Fails with the system's error text only.
zub::Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes `content` to a temporary file in the same directory, flushes it to
// storage and renames it over `path`. A new file gets mode 0666 less the
// umask; an existing file keeps its mode. Fails with the system's error text
// only; the old file is then untouched.
zub::Status replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace zub::console
