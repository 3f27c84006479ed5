// Changing one member of a JSON object text in place: the rest of the text
// (other keys, their order, their values as they were spelled, blanks and
// line breaks) stays byte for byte, so a file the console rewrites keeps
// what it does not know, also what a newer console wrote into it.
#pragma once

#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::strict_json {

// `object_text` (an object the strict reader accepted) with the top-level
// member `key` holding `value_json` (one JSON value as text). An existing
// member keeps its place and only its value changes (the last one, when the
// key is given more than once); a missing one is added after the last
// member, laid out as that member is. Fails when the text is no JSON
// object.
zub::Result<std::string> with_member(std::string_view object_text, std::string_view key,
                                     std::string_view value_json);

}  // namespace zub::strict_json
