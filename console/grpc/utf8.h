// Server bytes that are meant as text but are not checked by the codec.
#pragma once

#include <string>
#include <string_view>

namespace zub::grpc {

// `bytes` read as UTF-8, every invalid sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode recommendation says).
std::string lossy_utf8(std::string_view bytes);

}  // namespace zub::grpc
