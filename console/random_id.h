// Random identities the console hands out.
#pragma once

#include <string>

namespace zub::console {

// A random version-4 UUID, hyphenated, lower case (36 characters).
std::string random_uuid_v4();

}  // namespace zub::console
