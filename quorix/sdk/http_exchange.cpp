#include "quorix/sdk/http_exchange.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>

#include "quorix/internal/errs/text.h"
#include "quorix/sdk/curl_library.h"

namespace quorix::sdk::internal {

namespace {

using namespace std::chrono_literals;

// The process-wide transport: one connection pool, DNS cache and TLS session
// cache shared by every request of every thread.
class SharedTransport {
 public:
  static CURLSH* Get(const CurlLibrary& curl) {
    static SharedTransport* t = new SharedTransport(curl);  // lives as long as the process
    return t->share_;
  }

 private:
  explicit SharedTransport(const CurlLibrary& curl) {
    share_ = curl.share_init();
    curl.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedTransport*>(self)->locks_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedTransport*>(self)->locks_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
};

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string SchemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) {
    --b;
  }
  return std::string(s.substr(a, b - a));
}

// `location` (absolute or relative) resolved against `base`; empty when it
// is not a usable URL.
std::string Resolve(const CurlLibrary& curl, const std::string& base, const std::string& location) {
  CURLU* u = curl.url();
  std::string out;
  char* text = nullptr;
  if (curl.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl.url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl.url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl.free(text);
  curl.url_cleanup(u);
  return out;
}

// The floor under a flowing transfer: from its first body byte on, every
// window must bring at least rate × window bytes. Samples of the count are
// kept a tick apart, back to the newest one that is a whole window old.
class SlowFloor {
 public:
  SlowFloor() = default;
  // A rate or window of 0 or less sets no floor.
  SlowFloor(int64_t bytes_per_second, Duration window)
      : rate_(bytes_per_second),
        window_(window),
        tick_(std::clamp<Duration>(window / 60, 10ms, 1s)),
        least_(static_cast<int64_t>(static_cast<double>(bytes_per_second) *
                                    std::chrono::duration<double>(window).count())) {}

  // Whether the transfer, `received` body bytes in by `now`, fell below the
  // floor; once true it stays true.
  bool Below(Context::Clock::time_point now, int64_t received) {
    if (least_ <= 0 || received == 0 || fired_) return fired_;
    if (samples_.empty() || now - samples_.back().at >= tick_) samples_.push_back({now, received});
    while (samples_.size() >= 2 && now - samples_[1].at >= window_) samples_.pop_front();
    fired_ = now - samples_.front().at >= window_ && received - samples_.front().received < least_;
    return fired_;
  }
  bool fired() const { return fired_; }
  std::string text() const {
    return "transfer too slow: under " + std::to_string(rate_) + " bytes/s for " +
           std::to_string(std::chrono::ceil<std::chrono::seconds>(window_).count()) + "s";
  }

 private:
  struct Sample {
    Context::Clock::time_point at;
    int64_t received;
  };
  int64_t rate_ = 0;
  Duration window_{0};
  Duration tick_{0};
  int64_t least_ = 0;
  std::deque<Sample> samples_;
  bool fired_ = false;
};

// One request of a chain: a fresh easy handle on the shared transport.
class Hop {
 public:
  Hop(const CurlLibrary& curl, const Context& ctx, const ExchangeRequest& req,
      const std::string& url, ResponseHandler& handler)
      : curl_(curl), ctx_(ctx), handler_(handler), url_(url) {
    h_ = curl_.easy_init();
    curl_.easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_.easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_.easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    curl_.easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_.easy_setopt(h_, CURLOPT_SHARE, SharedTransport::Get(curl_));
    curl_.easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_.easy_setopt(h_, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_.easy_setopt(h_, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_.easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_.easy_setopt(h_, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_.easy_setopt(h_, CURLOPT_HEADERDATA, this);
    curl_.easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_.easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_.easy_setopt(h_, CURLOPT_XFERINFODATA, this);
    // A silent peer ends the transfer after the idle timeout: no connection
    // within it, or not a single byte for that long once connected; a
    // crawling one ends under the speed floor (OnProgress watches for both;
    // curl's low-speed limit is the backstop of the first).
    auto idle = std::max<Duration>(req.idle_timeout, 1s);
    idle_ = idle;
    floor_ = SlowFloor(req.min_bytes_per_second, req.slow_window);
    curl_.easy_setopt(
        h_, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(idle).count()));
    curl_.easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_.easy_setopt(h_, CURLOPT_LOW_SPEED_TIME,
                      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(idle).count()));
    if (!req.ca_file.empty()) curl_.easy_setopt(h_, CURLOPT_CAINFO, req.ca_file.c_str());
    if (!req.range.empty()) {
      std::string line = "Range: " + req.range;
      headers_ = curl_.slist_append(nullptr, line.c_str());
      curl_.easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    }
  }
  ~Hop() {
    curl_.easy_cleanup(h_);
    curl_.slist_free_all(headers_);
  }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // Runs the transfer. The context's deadline is watched here, on the
  // context's own clock, rather than handed to curl as a timeout: with two
  // clocks, curl's could end the transfer a moment before the context
  // counted as ended, and the deadline would surface as a transport error.
  CURLcode Perform() {
    CURLM* multi = curl_.multi_init();
    curl_.multi_add_handle(multi, h_);
    CURLcode result = CURLE_OK;
    while (true) {
      int running = 0;
      if (curl_.multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      int queued = 0;
      bool finished = false;
      while (CURLMsg* msg = curl_.multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (ctx_.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Wake at the deadline at the latest, and at least once a second to
      // notice a cancellation.
      int wait_ms = 1000;
      if (auto deadline = ctx_.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
      }
      curl_.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    curl_.multi_remove_handle(multi, h_);
    curl_.multi_cleanup(multi);
    return result;
  }

  // Decides the response once its headers are in: a redirect to follow, or
  // the final response handed to the handler. Runs at the first body byte,
  // or after the transfer when there was no body.
  void Decide() {
    if (decided_) return;
    decided_ = true;
    long status = 0;
    curl_.easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<int>(status);
    std::string location = response_.Header("location");
    if (IsRedirectStatus(status) && !location.empty()) {
      redirect_ = Resolve(curl_, url_, location);
      if (!redirect_.empty()) return;
      handler_err_ =
          Error::New("Get " + Quote(url_) + ": bad redirect location " + Quote(location));
      return;
    }
    curl_off_t length = -1;
    curl_.easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response_.content_length = length;
    handler_err_ = handler_.OnResponse(response_);
  }

  bool headers_done() const { return headers_done_; }
  const std::string& redirect() const { return redirect_; }
  const Error& handler_err() const { return handler_err_; }
  std::string curl_text(CURLcode rc) const {
    if (idle_fired_) {
      return "no data received for " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(idle_).count()) + "s";
    }
    if (floor_.fired()) return floor_.text();
    return ValidUtf8(errbuf_[0] ? errbuf_ : curl_.easy_strerror(rc));
  }

 private:
  static size_t OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    size_t len = size * n;
    self->Decide();
    if (!self->redirect_.empty()) return len;  // a redirect's body is dropped
    if (self->handler_err_) return CURL_WRITEFUNC_ERROR;
    self->handler_err_ = self->handler_.OnBody(std::string_view(data, len));
    return self->handler_err_ ? CURL_WRITEFUNC_ERROR : len;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->response_.headers.clear();  // a new response (after an interim one)
      self->headers_done_ = false;
    } else if (line == "\r\n" || line == "\n") {
      self->headers_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = Trim(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      self->response_.headers.emplace(name, Trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  // Runs at least once a second while a transfer waits, so an ended
  // context, a silent peer and a crawling one are noticed within about a
  // second.
  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* self = static_cast<Hop*>(self_ptr);
    if (self->ctx_.Done()) return 1;
    auto now = Context::Clock::now();
    if (dlnow != self->last_dlnow_) {
      self->last_dlnow_ = dlnow;
      self->last_data_ = now;
    } else if (now - self->last_data_ >= self->idle_) {
      self->idle_fired_ = true;
      return 1;
    }
    return self->floor_.Below(now, dlnow) ? 1 : 0;
  }

  const CurlLibrary& curl_;
  const Context& ctx_;
  ResponseHandler& handler_;
  const std::string url_;
  Duration idle_;
  curl_off_t last_dlnow_ = 0;
  Context::Clock::time_point last_data_ = Context::Clock::now();
  bool idle_fired_ = false;
  SlowFloor floor_;
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool decided_ = false;
  bool headers_done_ = false;
  ExchangeResponse response_;
  std::string redirect_;
  Error handler_err_;
};

Error UrlError(const std::string& url, const std::string& text) {
  return Error::New("Get " + Quote(url) + ": " + text);
}

}  // namespace

std::string ExchangeResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Error Exchange(const Context& ctx, const ExchangeRequest& req, ResponseHandler& handler) {
  const int limit = req.max_redirects > 0 ? req.max_redirects : 5;
  const bool chain_is_https = SchemeOf(req.url) == "https";
  std::string url = req.url;
  for (int sent = 1;; ++sent) {
    if (Error e = ctx.Err()) return Error::WithCause("Get " + Quote(url) + ": " + e.text(), e);
    const Result<const CurlLibrary*> curl = LoadCurlLibrary();
    if (!curl) return UrlError(url, curl.error().text());
    Hop hop(**curl, ctx, req, url, handler);
    CURLcode rc = hop.Perform();
    // A response whose headers arrived is decided even when its body then
    // failed: its status rules first, and a probe has what it needs.
    if (rc == CURLE_OK || (hop.headers_done() && !ctx.Done())) hop.Decide();
    if (const Error& e = hop.handler_err()) return e.Is(kStopKind) ? Error() : e;
    if (rc != CURLE_OK) {
      if (Error e = ctx.Err()) {
        return Error::WithCause("Get " + Quote(url) + ": " + e.text(), e);
      }
      return UrlError(url, hop.curl_text(rc));
    }
    if (hop.redirect().empty()) return {};
    const std::string next = hop.redirect();
    if (sent >= limit)
      return UrlError(next, "stopped after " + std::to_string(limit) + " redirects");
    if (chain_is_https && SchemeOf(next) == "http") {
      return UrlError(next, "refusing https to http redirect");
    }
    url = next;
  }
}

}  // namespace quorix::sdk::internal
