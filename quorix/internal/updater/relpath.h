// Relative paths as the apply compares them: lexically cleaned, so that
// "a//b", "./a/b" and "a/b/" all name a/b. Nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

#include "google/protobuf/repeated_ptr_field.h"

namespace quorix::updater {

// The shortest path naming the same place by purely lexical processing:
// repeated "/" collapsed, "." segments dropped, each ".." dropped together
// with the segment before it, no trailing "/"; an empty result is ".".
std::string cleanPath(std::string_view path);

// True when both are non-empty and clean to the same text.
bool sameRelpath(std::string_view a, std::string_view b);

// True when `relpath` equals a preserve path or lies below one. A trailing
// "/" of a preserve path is ignored, one that cleans to "." protects nothing,
// and there are no wildcards.
bool matchesPreserve(std::string_view relpath,
                     const google::protobuf::RepeatedPtrField<std::string>& preserve);

// `dir` joined with `name` by one "/".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace quorix::updater
