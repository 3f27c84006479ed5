// Every byte the updater takes from the network passes through Fetcher.
// Documents are read whole with GetBytes; artifacts are sized with Probe and
// moved with Download (one stream from an offset) or DownloadRange (one
// closed byte range). The fetcher knows nothing of signatures, digests or
// side files: it moves bytes, applies the status and redirect rules and the
// document deadline, and reports progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quorix/internal/errs/errs.h"
#include "quorix/sdk/context.h"

namespace quorix::sdk {

// What a probe learned about a resource.
struct ResourceProbe {
  bool AcceptRanges = false;  // the server serves byte ranges
  int64_t ContentLength = 0;  // total length in bytes; 0 when not learned
  int StatusCode = 0;
};

// One progress report of a transfer.
struct Progress {
  int64_t Received = 0;        // bytes of the resource now held, offset included
  int64_t Total = 0;           // expected total; 0 when not stated
  int64_t BytesPerSecond = 0;  // average rate of this transfer; 0 when not computed
};

// Called on the transferring thread.
using ProgressFunc = std::function<void(const Progress&)>;

// A byte sink. Write stores the bytes and returns how many it stored; an
// error when it stored fewer than given.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data, size_t* written) = 0;
};

// Bytes moved by one call and how it ended.
struct TransferResult {
  int64_t bytes = 0;
  Error err;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;

  // GET from `offset` (a "Range: bytes=<offset>-" request when above 0) into
  // `out`. Offset 0 needs status 200, a positive offset needs 206.
  virtual TransferResult Download(const Context& ctx, const std::string& url, int64_t offset,
                                  Writer& out, const ProgressFunc& progress) = 0;
  // GET of the inclusive range first..last; 200 or 206 is accepted and the
  // whole body is written (the caller checks the length).
  virtual TransferResult DownloadRange(const Context& ctx, const std::string& url, int64_t first,
                                       int64_t last, Writer& out) = 0;
  // The whole body of a 200 answer, at most 32 MiB (longer bodies are cut),
  // within the document deadline.
  virtual Result<std::string> GetBytes(const Context& ctx, const std::string& url) = 0;
  // A "Range: bytes=0-0" GET that learns the length and range support
  // without transferring the resource. No status is an error.
  virtual Result<ResourceProbe> Probe(const Context& ctx, const std::string& url) = 0;
};

}  // namespace quorix::sdk
