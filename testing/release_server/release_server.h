// A real HTTP/1.1 server on 127.0.0.1 (plain or TLS) serving scripted
// release files to tests and benchmarks: byte ranges on or off, redirects,
// scripted statuses, truncated, corrupted, stalled or trickling bodies,
// delays, per-request hooks, a log of every request and a gauge of requests
// in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zub::release_server {

using Millis = std::chrono::milliseconds;

struct LoggedRequest {
  std::string method;
  std::string target;                          // path with query, as sent
  std::string range;                           // the Range header, empty when none
  std::map<std::string, std::string> headers;  // lower-case names
  std::chrono::steady_clock::time_point at;    // when it arrived
};

// How one path is served. Every fault applies to every request of the path
// unless it says otherwise.
struct Resource {
  // The body: `data`, or the file at `file` when that is set.
  std::string data;
  std::string file;

  bool ranges = true;  // honour Range and announce "Accept-Ranges: bytes"
  // Statuses answered (with a short body) before normal service resumes, one
  // per request, e.g. {500, 503}.
  std::deque<int> scripted_statuses;
  // Always answer this status with a short body (0: serve normally).
  int status = 0;
  // Answer with this redirect status and Location (absolute or relative).
  std::string redirect_to;
  int redirect_status = 302;
  // Content-Range total written as "*" instead of the size.
  bool unknown_total = false;
  // Headers added to every answer.
  std::map<std::string, std::string> extra_headers;
  // Leave out Content-Length and end the body by closing the connection.
  bool no_content_length = false;
  // Announce the full length but close after this many body bytes (-1: off).
  int64_t truncate_after = -1;
  // Bytes of the resource (absolute offsets) flipped when served.
  std::vector<int64_t> corrupt_offsets;
  // Wait before the status line.
  Millis delay{0};
  // After this many body bytes of an answer, send nothing more until the
  // connection is closed by the client or the server stops (-1: off).
  int64_t stall_after = -1;
  // Answer a range request with at most this many bytes (-1: off).
  int64_t range_cap = -1;
  // Requests after the first `hold_after` ones wait before answering until
  // Release() (or Stop()) (-1: off).
  int64_t hold_after = -1;
  // Send the body at about this many bytes a second, a few bytes at a time,
  // until it is sent or the client goes away (0: at full speed).
  int64_t trickle_bytes_per_second = 0;
  // With trickling on: only answers whose body starts at this offset of the
  // resource trickle, the others go at full speed (-1: every answer).
  int64_t trickle_from = -1;
  // Runs before each answer of the path, after `hold_after`, on the
  // connection's own thread and outside the server's lock, with the request
  // and this answer's copy of the resource: it may wait (to put the requests
  // of several clients in an order) and may change how this one answer is
  // served. It must return by itself: Stop() waits for it.
  std::function<void(const LoggedRequest&, Resource&)> before_answer;
};

struct Options {
  bool tls = false;
  std::string cert_pem_file;  // server certificate chain (with tls)
  std::string key_pem_file;   // its private key (with tls)
};

class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();  // stops
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // Binds 127.0.0.1 on a free port (or `port`) and starts serving; false
  // with a message in `error` on failure.
  bool Start(const Options& options, std::string* error, int port = 0);
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with tls).
  std::string Url(const std::string& path) const;

  void Set(const std::string& path, Resource resource);
  // Changes a served resource in place.
  template <typename F>
  void Update(const std::string& path, F change) {
    std::lock_guard lock(mu_);
    change(resources_[path]);
  }
  // Lets held requests through and stops holding new ones.
  void Release();

  // Waits until every connection has ended and none waits to be accepted,
  // so that nothing a client sent before (a killed process's requests still
  // in the socket buffers, say) can reach the log afterwards. False when that
  // does not happen within `limit`.
  bool WaitUntilQuiet(std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::vector<LoggedRequest> Log() const;
  void ClearLog();
  int in_flight() const;
  int max_in_flight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::map<std::string, Resource> resources_;
  int port_ = 0;
  bool tls_ = false;
  friend struct Impl;
};

}  // namespace zub::release_server
