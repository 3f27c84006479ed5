/*
 * Collects arbitrary chunks of bytes in one buffer and cuts as many whole length-prefixed frames
 * from its front as it holds, leaving an unfinished tail for the next push.
 */
#include "quorix/client/frame_decoder.h"

#include <cstdint>

#include "quorix/internal/ipc/frame.h"

namespace quorix::client {

Result<std::vector<pb::UpdaterEvent>> FrameDecoder::push(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<pb::UpdaterEvent> events;
  size_t offset = 0;
  Error failure;
  while (buffer_.size() - offset >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset);
    const uint32_t length =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    if (length > ipc::kMaxFrameBody) {
      failure = Error::New(
          "protobuf frame exceeds " + std::to_string(ipc::kMaxFrameBody) + " bytes", kInvalidData);
      break;
    }
    // The loop condition guarantees at least 4 bytes past offset, so the unsigned subtraction
    // cannot wrap. With 10 bytes left and a length of 7, 6 < 7 ends the loop.
    if (buffer_.size() - offset - 4 < length) break;
    auto event = DecodeEvent(std::string_view(buffer_).substr(offset + 4, length));
    if (!event) {
      failure = Error::New(event.error().text(), kInvalidData);
      break;
    }
    events.push_back(std::move(*event));
    offset += 4 + length;
  }
  // Frames decoded before a failure are consumed all the same.
  buffer_.erase(0, offset);
  if (failure) return failure;
  return events;
}

}  // namespace quorix::client
