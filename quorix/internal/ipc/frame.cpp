#include "quorix/internal/ipc/frame.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "quorix/strict_proto/strict_decode.h"

namespace quorix::ipc {
namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

Error TooLarge(uint64_t length) { return Error::New("frame too large: " + std::to_string(length)); }

// A descriptor may arrive in non-blocking mode (the flag belongs to the
// shared open file, which the parent may have set); wait instead of failing.
void WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Fills `buffer` completely. Returns the number of bytes read before the
// input ended (less than `size` only at the end) or a read error.
Result<size_t> ReadFull(Reader& reader, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    auto n = reader.Read(buffer + got, size - got);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

Result<size_t> FdReader::Read(char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd_, POLLIN);
      continue;
    }
    return Error::New(std::string("read: ") + std::strerror(errno));
  }
}

Error FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitReady(fd_, POLLOUT);
        continue;
      }
      return Error::New(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> StringReader::Read(char* buffer, size_t size) {
  const size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

Error StringWriter::Write(std::string_view bytes) {
  data_.append(bytes);
  return {};
}

std::string EncodeFrame(std::string_view body) {
  const auto length = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(body);
  return frame;
}

Error WriteFrame(Writer& writer, const google::protobuf::Message& message) {
  const size_t size = message.ByteSizeLong();
  if (size > kMaxFrameBody) return TooLarge(size);
  std::string body;
  if (!message.SerializeToString(&body)) {
    return Error::New("encode " + message.GetTypeName() + ": failed");
  }
  // One buffer, one write loop: a small frame enters the pipe whole.
  return writer.Write(EncodeFrame(body));
}

Error ReadFrame(Reader& reader, google::protobuf::Message& message) {
  unsigned char prefix[4];
  auto got = ReadFull(reader, reinterpret_cast<char*>(prefix), sizeof prefix);
  if (!got.ok()) return got.error();
  if (*got == 0) return Error::New("EOF", kEndOfInput);
  if (*got < sizeof prefix) return Error::New("unexpected EOF");
  const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                          (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (length > kMaxFrameBody) return TooLarge(length);
  // The body grows as bytes arrive, so that a short input announcing a large
  // frame never costs a large allocation; a frame up to kReadChunk bytes is
  // allocated once at its exact size.
  std::string body;
  while (body.size() < length) {
    const size_t old = body.size();
    const size_t want = std::min<size_t>(length - old, kReadChunk);
    body.resize(old + want);
    got = ReadFull(reader, body.data() + old, want);
    if (!got.ok()) return got.error();
    if (*got < want) return Error::New("unexpected EOF");
  }
  if (!strict_proto::StrictParse(body, message)) {
    return Error::New("decode " + message.GetTypeName() + ": invalid encoding");
  }
  return {};
}

}  // namespace quorix::ipc
