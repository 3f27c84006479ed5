// Cuts the byte stream of one sidecar run into frames (a 4-byte big-endian
// length, then the body) and decodes each body as an UpdaterEvent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorix/client/codec.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::client {

// Kind of the errors push returns: the sidecar's output is not valid data.
inline constexpr const char* kInvalidData = "invalid_data";

class FrameDecoder {
 public:
  // Appends `bytes` and returns the events of every frame they complete, in
  // stream order; an incomplete frame waits for later calls. Fails with kind
  // kInvalidData when a frame announces more than 33,554,432 bytes (at once,
  // without waiting for its body) or a body does not decode; the call then
  // delivers none of its events and the failing frame stays buffered, so
  // every later call fails the same way.
  Result<std::vector<pb::UpdaterEvent>> push(std::string_view bytes);

 private:
  std::string buffer_;
};

}  // namespace quorix::client
