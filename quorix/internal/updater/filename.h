// The rule a file name from a release document must pass before it becomes
// part of a path in the data directory: relative, no empty, "." or ".."
// segments, no NUL, no drive letter, no device name that a Windows host
// would open instead of a file.
#pragma once

#include <string_view>

#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

// Nothing when `name` is acceptable; else the first rule it breaks. A valid
// name may hold "/" between segments; callers that need one file name take
// its last segment (lastSegment).
Error ValidateArtifactFilename(std::string_view name);

// The text after the last "/" of `name`, or the whole name without one.
std::string_view lastSegment(std::string_view name);

}  // namespace quorix::updater
