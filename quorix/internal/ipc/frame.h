// The sidecar frame: a 4-byte big-endian body length followed by one protobuf
// message. The same frame carries the request on the sidecar's standard input
// and every event on its standard output.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quorix/internal/errs/errs.h"

namespace quorix::ipc {

// Largest body a frame may carry (32 MiB). Readers check the announced length
// against it before reading any body byte; the writer refuses a larger body,
// since every reader would refuse the frame.
inline constexpr uint32_t kMaxFrameBody = 33554432;

// Kind of the error ReadFrame returns when the input ends before the first
// byte of a frame (its text is "EOF"), so callers can tell an empty input
// from a broken one.
inline constexpr const char* kEndOfInput = "eof";

// A byte source. Read returns the number of bytes read (0 at the end of the
// input) or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// A byte sink. Write writes all of `bytes` or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Unbuffered reads from a file descriptor, retried on EINTR.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  int fd_;
};

// Unbuffered writes to a file descriptor: a loop of raw write calls until
// every byte is out, retried on EINTR, so a frame reaches the pipe when Write
// returns. Callers ignore SIGPIPE so that a closed pipe is an error value.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Reads from a byte string, for tests and the fuzzer.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override;
  size_t consumed() const { return offset_; }

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Collects written bytes, for tests.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view bytes) override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Encodes `message` and writes it as one frame. A body over kMaxFrameBody is
// refused ("frame too large: %d") and nothing is written.
Error WriteFrame(Writer& writer, const google::protobuf::Message& message);

// Reads exactly one frame and decodes its body into `message` (cleared first)
// with the strict decoder. Errors: "EOF" (kind kEndOfInput) for an input that
// ends before the first byte; "unexpected EOF" inside the prefix or body;
// "frame too large: %d" for an announced length over the limit, before any
// body byte is read; a decoding error naming the message type. Never reads
// past the end of the frame.
Error ReadFrame(Reader& reader, google::protobuf::Message& message);

// The 4-byte prefix followed by `body`.
std::string EncodeFrame(std::string_view body);

}  // namespace quorix::ipc
