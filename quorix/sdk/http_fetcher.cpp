/*
 * Turns four kinds of GET into calls of internal::Exchange, each with its own ResponseHandler. A
 * method builds the Range header, MakeRequest adds the fetcher's limits, and Exchange hands the
 * handler the final status in OnResponse, then body chunks in OnBody. A handler rejects a status
 * by returning an error, before a byte reaches the writer, and ends a body early with Stop, which
 * Exchange treats as success. Counters and buffers live in the handler on the method's stack, so
 * one handler serves one exchange.
 */
#include "quorix/sdk/http_fetcher.h"

#include <strings.h>

#include <charconv>
#include <chrono>

#include "quorix/sdk/http_exchange.h"

namespace quorix::sdk {

namespace {

using namespace std::chrono_literals;
using internal::ExchangeRequest;
using internal::ExchangeResponse;
using internal::kStopKind;
using internal::ResponseHandler;

constexpr size_t kDocumentCap = 32 * 1024 * 1024;
constexpr size_t kProbeBodyBytes = 64;
constexpr auto kReportEvery = 200ms;

Error HttpStatusError(int status) { return Error::New("HTTP " + std::to_string(status)); }

Error Stop() { return Error::New("stop", kStopKind); }

// A whole decimal text as a number, or 0 when it is not one.
int64_t DecimalOrZero(std::string_view s) {
  // from_chars must consume the whole text: "5000" gives 5000, while "*", "12a" and a number too
  // large for int64_t give 0, so callers read 0 as unknown.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && end == s.data() + s.size() && !s.empty()) ? v : 0;
}

// Copies the body into a writer, reporting progress at most every 200 ms
// and once more at the end of the stream.
class CopyWithProgress : public ResponseHandler {
 public:
  CopyWithProgress(Writer& out, int64_t base, const ProgressFunc& progress)
      : out_(out), base_(base), progress_(progress) {}

  int64_t copied() const { return copied_; }
  void set_total(int64_t total) { total_ = total; }

  Error OnBody(std::string_view bytes) override {
    size_t written = 0;
    Error err = out_.Write(bytes, &written);
    // Counted before the error check: a writer that takes 10 bytes and then fails still has those
    // 10 in copied().
    copied_ += static_cast<int64_t>(written);
    if (err) return err;
    if (progress_ && Clock::now() - last_report_ >= kReportEvery) Report();
    return {};
  }

  // Received includes the base, the rate does not: resuming at 150000 with 50000 bytes copied
  // after half a second reports 200000 received and 100000 bytes a second. The rate is an average
  // since the handler was built, so waiting for the headers lowers it.
  void Report() {
    last_report_ = Clock::now();
    double secs = std::chrono::duration<double>(last_report_ - start_).count();
    int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(copied_) / secs) : 0;
    progress_(Progress{base_ + copied_, total_, rate});
  }

  // End of stream reached without an error.
  void Finish() {
    if (progress_) Report();
  }

 protected:
  using Clock = std::chrono::steady_clock;
  Writer& out_;
  const int64_t base_;
  int64_t total_ = 0;
  // A reference, so the function must outlive the handler, which lives no longer than one fetcher
  // call.
  const ProgressFunc& progress_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_report_ = start_;
  int64_t copied_ = 0;
};

class DownloadHandler : public CopyWithProgress {
 public:
  DownloadHandler(Writer& out, int64_t offset, const ProgressFunc& progress)
      : CopyWithProgress(out, offset, progress) {}
  Error OnResponse(const ExchangeResponse& r) override {
    // A 200 would carry the resource from its first byte, and writing that after the bytes already
    // held would corrupt them.
    if (base_ > 0 && r.status != 206) {
      return Error::New("server refused Range (HTTP " + std::to_string(r.status) + ")");
    }
    if (base_ == 0 && r.status != 200) return HttpStatusError(r.status);
    // A 206 states the length of the remainder: offset 100 of 3000 bytes gives 100 + 2900. A total
    // of 0 means unknown.
    set_total(r.content_length >= 0 ? base_ + r.content_length : 0);
    return {};
  }
};

class RangeHandler : public CopyWithProgress {
 public:
  // The base just binds a reference to no_progress_, which is constructed after it; the function
  // is first tested in OnBody and is empty, so nothing is reported.
  explicit RangeHandler(Writer& out) : CopyWithProgress(out, 0, no_progress_) {}
  Error OnResponse(const ExchangeResponse& r) override {
    // With a 200 the body starts at the resource's first byte; the writer has to bound what it
    // takes, and its short write then ends the transfer.
    if (r.status != 200 && r.status != 206) return HttpStatusError(r.status);
    return {};
  }

 private:
  const ProgressFunc no_progress_;
};

class DocumentHandler : public ResponseHandler {
 public:
  Error OnResponse(const ExchangeResponse& r) override {
    return r.status == 200 ? Error() : HttpStatusError(r.status);
  }
  Error OnBody(std::string_view bytes) override {
    size_t room = kDocumentCap - body.size();
    body.append(bytes.substr(0, room));
    // A longer body is cut without an error: the caller's signature, size
    // or digest check rejects what it cannot use.
    return body.size() >= kDocumentCap ? Stop() : Error();
  }
  std::string body;
};

class ProbeHandler : public ResponseHandler {
 public:
  Error OnResponse(const ExchangeResponse& r) override {
    probe.StatusCode = r.status;
    if (r.status == 206) {
      std::string range = r.Header("content-range");
      auto slash = range.rfind('/');
      // "bytes 0-0/1048576" gives 1048576 and a total of "*" gives 0. Content-Length would state
      // the size of the part instead.
      probe.ContentLength =
          slash == std::string::npos ? 0 : DecimalOrZero(std::string_view(range).substr(slash + 1));
    } else {
      probe.ContentLength = DecimalOrZero(r.Header("content-length"));
    }
    std::string accept = r.Header("accept-ranges");
    bool bytes_unit = accept.size() == 5 && strncasecmp(accept.c_str(), "bytes", 5) == 0;
    probe.AcceptRanges = r.status == 206 || bytes_unit;
    return {};
  }
  Error OnBody(std::string_view bytes) override {
    // A probe never transfers the resource: at most 64 bytes are read.
    seen_ += bytes.size();
    return seen_ >= kProbeBodyBytes ? Stop() : Error();
  }
  ResourceProbe probe;

 private:
  size_t seen_ = 0;
};

}  // namespace

Duration HTTPFetcher::documentTimeout() const {
  return DocumentTimeout > Duration::zero() ? DocumentTimeout : Duration(10s);
}

namespace {

// Zero or negative limits become defaults here, except MaxRedirects, which passes as it is; its 0
// is turned into 5 further down, as RedirectChainLimit expects.
ExchangeRequest MakeRequest(const HTTPFetcher& f, const std::string& url, std::string range) {
  ExchangeRequest req;
  req.url = url;
  req.range = std::move(range);
  req.max_redirects = f.MaxRedirects;
  req.idle_timeout = f.IdleTimeout > Duration::zero() ? f.IdleTimeout : Duration(60s);
  req.min_bytes_per_second = f.MinBytesPerSecond > 0 ? f.MinBytesPerSecond : 1024;
  req.slow_window = f.SlowWindow > Duration::zero() ? f.SlowWindow : Duration(60s);
  req.ca_file = f.CAFileForTests;
  return req;
}

}  // namespace

TransferResult HTTPFetcher::Download(const Context& ctx, const std::string& url, int64_t offset,
                                     Writer& out, const ProgressFunc& progress) {
  std::string range = offset > 0 ? "bytes=" + std::to_string(offset) + "-" : "";
  DownloadHandler handler(out, offset, progress);
  Error err = internal::Exchange(ctx, MakeRequest(*this, url, range), handler);
  if (!err) handler.Finish();
  // The count leaves out the offset and holds after an error too, so a caller can resume at offset
  // + bytes.
  return {handler.copied(), err};
}

TransferResult HTTPFetcher::DownloadRange(const Context& ctx, const std::string& url, int64_t first,
                                          int64_t last, Writer& out) {
  std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  RangeHandler handler(out);
  Error err = internal::Exchange(ctx, MakeRequest(*this, url, range), handler);
  return {handler.copied(), err};
}

Result<std::string> HTTPFetcher::GetBytes(const Context& ctx, const std::string& url) {
  Context doc =
      ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(documentTimeout()));
  DocumentHandler handler;
  Error err = internal::Exchange(doc, MakeRequest(*this, url, ""), handler);
  doc.Cancel();  // release the derived context
  if (err) return err;
  return std::move(handler.body);
}

Result<ResourceProbe> HTTPFetcher::Probe(const Context& ctx, const std::string& url) {
  ProbeHandler handler;
  Error err = internal::Exchange(ctx, MakeRequest(*this, url, "bytes=0-0"), handler);
  // Once the status and headers are in, the probe has what it came for: a
  // body cut short is no failure of the probe.
  if (err && handler.probe.StatusCode == 0) return err;
  return handler.probe;
}

}  // namespace quorix::sdk
