#include "quorix/internal/updater/filename.h"

#include <algorithm>
#include <array>
#include <string>

#include "quorix/internal/errs/text.h"

namespace quorix::updater {
namespace {

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Device names are matched on the segment's text before its first dot, in
// any letter case (every reserved name is ASCII, and no other character
// upper-cases to one of their letters).
bool IsReservedDevice(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  return std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), stem) !=
         kReservedDeviceNames.end();
}

}  // namespace

Error ValidateArtifactFilename(std::string_view name) {
  if (name.empty()) return Error::New("empty artifact filename");
  if (name.front() == '/') return Error::New("absolute artifact filename");
  if (name.find('\0') != std::string_view::npos) return Error::New("NUL in artifact filename");

  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.front() == '/' || (slashed.size() > 1 && slashed[1] == ':')) {
    return Error::New("absolute artifact filename");
  }

  std::string_view rest = slashed;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return Error::New("illegal path segment " + Quote(segment));
    }
    if (IsReservedDevice(segment)) {
      return Error::New("reserved artifact filename " + Quote(segment));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // With no empty, "." or ".." segment left the name is already in its
  // cleaned form; one whose first segment starts with two dots could still
  // be read as leaving the directory.
  if (slashed.rfind("..", 0) == 0) return Error::New("artifact filename escapes directory");
  return {};
}

std::string_view lastSegment(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace quorix::updater
