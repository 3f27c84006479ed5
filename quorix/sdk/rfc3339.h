// RFC 3339 texts of points in time, as the legacy state file holds them.
#pragma once

#include <optional>
#include <string>

#include "quorix/sdk/policy.h"

namespace quorix::sdk {

// UTC with "Z", fraction digits only as needed (trailing zeros dropped).
std::string FormatRfc3339(TimePoint t);
// Accepts "Z" or a numeric offset and any number of fraction digits (up to
// nanoseconds are kept); nullopt for anything else.
std::optional<TimePoint> ParseRfc3339(const std::string& text);

}  // namespace quorix::sdk
