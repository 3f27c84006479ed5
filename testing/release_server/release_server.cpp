/*
 * Serves resources over HTTP/1.1 on loopback and can delay, cut, corrupt or stall its answers.
 * Start binds the socket and runs AcceptLoop, which gives each connection a Worker thread; Serve
 * then alternates ReadRequest and Answer until the connection has to close. The owner's mu_ guards
 * resources, log and counters, while workers_mu guards the worker list and the moment a worker
 * gives up its socket. Stop raises `stopping`, wakes the waiters and joins the acceptor before the
 * workers.
 */
#include "testing/release_server/release_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <utility>

namespace zub::release_server {

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters, since std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // A scripted status outside this list still gets a well-formed status line.
      return "Status";
  }
}

// One accepted connection, plain or TLS, with blocking I/O.
class Conn {
 public:
  // Takes ownership of both the socket and the SSL object; a null `ssl` means a plain connection.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // End of stream and errors both come back as -1, so callers need to test only for a positive
  // count. The cap keeps the length within the int that SSL_read takes.
  ssize_t Read(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      return r > 0 ? r : -1;
    }
    ssize_t r;
    do r = ::recv(fd_, buf, n, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 ? r : -1;
  }

  // The next `total` bytes written make up one response; `at_end` runs just
  // before its final byte goes out, so the client cannot have the whole
  // answer before the server counts it finished.
  void BeginResponse(int64_t total, std::function<void()> at_end) {
    // `total` covers head and body together. With 0 the callback is merely parked, because the
    // write methods fire it only while remaining_ is positive.
    remaining_ = total;
    at_end_ = std::move(at_end);
  }

  bool WriteAll(const char* p, size_t n) {
    // This write reaches the end of the response, so its last byte is held back until the callback
    // has run. With a 100-byte head and a 5-byte body, the head leaves remaining_ at 5; the body
    // then goes out as 4 bytes, the callback, and 1 byte.
    if (n > 0 && static_cast<int64_t>(n) >= remaining_ && remaining_ > 0) {
      if (!RawWrite(p, n - 1)) return false;
      FireAtEnd();
      return RawWrite(p + n - 1, 1);
    }
    remaining_ -= static_cast<int64_t>(n);
    return RawWrite(p, n);
  }

  // Sends `n` bytes of a file from `offset` (plain connections only).
  bool SendFile(int file_fd, off_t offset, int64_t n) {
    // The same split as in WriteAll. When n is 1 the first call sends nothing and succeeds.
    if (n > 0 && n >= remaining_ && remaining_ > 0) {
      if (!RawSendFile(file_fd, offset, n - 1)) return false;
      FireAtEnd();
      return RawSendFile(file_fd, offset + n - 1, 1);
    }
    remaining_ -= n;
    return RawSendFile(file_fd, offset, n);
  }

  // std::exchange leaves at_end_ definitely empty, which a plain move of a std::function does not
  // promise.
  std::function<void()> TakeAtEnd() { return std::exchange(at_end_, nullptr); }

  void FireAtEnd() {
    remaining_ = 0;
    // The member is emptied before the call, so the callback cannot fire a second time from here.
    if (at_end_) std::exchange(at_end_, nullptr)();
  }

 private:
  bool RawWrite(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w;
      if (ssl_) {
        int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        w = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. Partial sends are
        // normal, hence the loop.
        w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool RawSendFile(int file_fd, off_t offset, int64_t n) {
    while (n > 0) {
      // sendfile advances `offset` itself, so only `n` is adjusted here. It returns 0 once the
      // file has no more data, and that counts as failure because the promised length can no
      // longer be met.
      ssize_t w =
          ::sendfile(fd_, file_fd, &offset, static_cast<size_t>(std::min<int64_t>(n, 1 << 30)));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      n -= w;
    }
    return true;
  }

  int fd_;
  SSL* ssl_;
  int64_t remaining_ = 0;
  std::function<void()> at_end_;
};

// `target` is as sent, `path` is the same without the query. Header names are stored in lower
// case.
struct Request {
  std::string method, target, path, version;
  std::map<std::string, std::string> headers;
};

}  // namespace

struct ReleaseServer::Impl {
  ReleaseServer* owner = nullptr;
  int listen_fd = -1;
  SSL_CTX* ssl_ctx = nullptr;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  // Workers live in a std::list so that the pointer held by each thread stays valid while other
  // elements are erased.
  struct Worker {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> done{false};
  };
  std::mutex workers_mu;
  std::list<Worker> workers;

  // Guarded by owner->mu_.
  std::vector<LoggedRequest> log;
  // ClearLog leaves these counts alone, so hold_after counts from the first request the path ever
  // had.
  std::map<std::string, int64_t> served;  // requests seen per path
  // Stays true once set, so later requests pass their hold at once.
  bool released = false;
  int in_flight = 0;
  int max_in_flight = 0;
  std::condition_variable cv;  // stop, release

  void AcceptLoop();
  void Serve(Worker* w);
  bool ReadRequest(Conn& c, std::string& buf, Request* req);
  // False when the connection must be closed afterwards.
  bool Answer(Conn& c, const Request& req);
  bool SendBody(Conn& c, const Resource& r, int64_t start, int64_t len, int64_t limit);
  bool Trickle(Conn& c, const Resource& r, int64_t start, int64_t n);
  void WaitForClose(Conn& c);
};

ReleaseServer::ReleaseServer() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

ReleaseServer::~ReleaseServer() { Stop(); }

// Returns false with *error set when the certificate, key or socket cannot be used. Port 0 lets
// the system choose a free port.
bool ReleaseServer::Start(const Options& options, std::string* error, int port) {
  // Writes to a peer that went away must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  tls_ = options.tls;
  if (tls_) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ssl_ctx, options.cert_pem_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ssl_ctx, options.key_pem_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      *error = "cannot load the server certificate or key";
      return false;
    }
  }
  // Close-on-exec keeps child processes from inheriting the socket and holding the port open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    *error = std::string("bind/listen: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, since port 0 is replaced by the real number at bind time.
  port_ = ntohs(addr.sin_port);
  impl_->listen_fd = fd;
  // Started last because AcceptLoop reads listen_fd. Clients may connect as soon as Start returns,
  // as the socket is already listening.
  impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
  return true;
}

void ReleaseServer::Stop() {
  // Makes a repeated Stop harmless, including the destructor's call after an explicit one.
  if (impl_->listen_fd < 0) return;
  // The flag is not cleared again, so a server object is good for one start.
  impl_->stopping = true;
  {
    // Taking mu_ before notifying closes a gap: a thread that has just found `stopping` false
    // still holds the lock until it is really waiting, so it cannot miss this wake-up.
    std::lock_guard lock(mu_);
    impl_->cv.notify_all();
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // The shutdown above makes a blocked accept4 fail, which ends the loop. After this join no new
  // workers can appear.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  {
    std::lock_guard lock(impl_->workers_mu);
    for (auto& w : impl_->workers) {
      // Wakes a worker blocked on its socket. `done` is read under workers_mu because a finished
      // worker's descriptor number may already belong to something else.
      if (!w.done) ::shutdown(w.fd, SHUT_RDWR);
    }
  }
  // Joined without workers_mu, since each worker needs that lock to set `done` and would otherwise
  // deadlock with this thread.
  for (auto& w : impl_->workers) w.thread.join();
  impl_->workers.clear();
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
  impl_->ssl_ctx = nullptr;
}

std::string ReleaseServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::Set(const std::string& path, Resource resource) {
  std::lock_guard lock(mu_);
  // Replaces what was there. An answer already under way works on its own copy and is not
  // affected.
  resources_[path] = std::move(resource);
}

void ReleaseServer::Release() {
  std::lock_guard lock(mu_);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::vector<LoggedRequest> ReleaseServer::Log() const {
  std::lock_guard lock(mu_);
  return impl_->log;
}

void ReleaseServer::ClearLog() {
  std::lock_guard lock(mu_);
  impl_->log.clear();
  // The peak restarts at the current count rather than 0, because requests still running remain in
  // flight.
  impl_->max_in_flight = impl_->in_flight;
}

// Polls every 5 ms until no connection is queued or open. An idle keep-alive connection counts as
// open, so clients must close theirs. A limit of zero returns false without looking.
bool ReleaseServer::WaitUntilQuiet(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // On a listening socket, tcpi_unacked is the number of connections
    // waiting in the accept queue.
    tcp_info info{};
    socklen_t len = sizeof info;
    // If the queue cannot be read it is treated as non-empty, so the wait runs to its deadline
    // rather than reporting quiet wrongly.
    const bool queued = ::getsockopt(impl_->listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
                        info.tcpi_unacked > 0;
    bool open = false;
    {
      std::lock_guard lock(impl_->workers_mu);
      for (const auto& w : impl_->workers) open = open || !w.done;
    }
    if (!queued && !open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int ReleaseServer::in_flight() const {
  std::lock_guard lock(mu_);
  return impl_->in_flight;
}

int ReleaseServer::max_in_flight() const {
  std::lock_guard lock(mu_);
  return impl_->max_in_flight;
}

void ReleaseServer::Impl::AcceptLoop() {
  while (!stopping) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern a single connection attempt, so the loop goes on. Other errors end it,
      // including the one caused by Stop's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Without this, small writes such as the held-back last byte or trickled pieces could be
    // delayed and merged by the kernel.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(workers_mu);
    // Finished threads are reaped on each new connection. Joining under the lock cannot deadlock:
    // `done` is set with workers_mu held, so a worker seen as done has no further need of it.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    // Checked again because Stop may have begun while accept4 was returning. This connection has
    // no worker yet, so it is closed here.
    if (stopping) {
      ::close(fd);
      return;
    }
    Worker& w = workers.emplace_back();
    // Set before the thread starts, because Serve reads it at once.
    w.fd = fd;
    w.thread = std::thread([this, &w] { Serve(&w); });
  }
}

void ReleaseServer::Impl::Serve(Worker* w) {
  SSL* ssl = nullptr;
  if (ssl_ctx) {
    ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ssl, w->fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // No Conn owns the socket yet, so it is closed by hand. Setting `done` and closing under one
      // lock keeps Stop from shutting down a closed descriptor.
      std::lock_guard lock(workers_mu);
      w->done = true;
      ::close(w->fd);
      return;
    }
  }
  {
    Conn c(w->fd, ssl);
    // Lives as long as the connection, since one read may bring the start of the next request.
    std::string buf;
    Request req;
    while (!stopping && ReadRequest(c, buf, &req)) {
      {
        std::lock_guard lock(owner->mu_);
        LoggedRequest entry{
            req.method, req.target, {}, req.headers, std::chrono::steady_clock::now()};
        if (auto it = req.headers.find("range"); it != req.headers.end()) entry.range = it->second;
        log.push_back(std::move(entry));
        // The increment comes first, so the peak includes this request.
        max_in_flight = std::max(max_in_flight, ++in_flight);
      }
      // `finished` can run twice, from Conn just before the last byte and again after Answer. The
      // flag lets only the first call lower in_flight, while the second covers answers that were
      // cut short or never sent.
      bool counted = true;
      auto finished = [&] {
        std::lock_guard lock(owner->mu_);
        if (std::exchange(counted, false)) --in_flight;
      };
      // Parks the callback in the connection; Answer takes it out and attaches it to the response
      // it builds.
      c.BeginResponse(0, finished);
      bool keep = Answer(c, req);
      finished();
      if (!keep) break;
    }
    std::lock_guard lock(workers_mu);
    w->done = true;  // the fd closes with `c`; Stop() no longer touches it
  }
}

bool ReleaseServer::Impl::ReadRequest(Conn& c, std::string& buf, Request* req) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so a head without an end is dropped soon after 64 KiB.
    if (buf.size() > 65536) return false;
    char tmp[8192];
    ssize_t n = c.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  // Bytes after the blank line stay in `buf` for the next call. No request body is read.
  buf.erase(0, end + 4);
  *req = Request{};
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The first and last spaces split the line. "GET /a?x=1 HTTP/1.1" has them at 3 and 10, giving
  // the target "/a?x=1" and the path "/a". A line with a single space makes both equal and is
  // rejected.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req->method = line.substr(0, s1);
  req->target = line.substr(s1 + 1, s2 - s1 - 1);
  req->version = line.substr(s2 + 1);
  req->path = req->target.substr(0, req->target.find('?'));
  // Each round starts at the line break before a header, hence the + 2. Without headers this is
  // npos and the loop is skipped.
  size_t pos = line_end;
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string h =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (auto colon = h.find(':'); colon != std::string::npos) {
      // emplace keeps the first value when a header is repeated.
      req->headers.emplace(Lower(Trim(h.substr(0, colon))), Trim(h.substr(colon + 1)));
    }
    pos = next;
  }
  return true;
}

namespace {

// Parses a single "bytes=" range against `size`: nullopt when the header is
// absent or not understood (the whole body is served), {-1,-1} when it
// cannot be satisfied.
std::optional<std::pair<int64_t, int64_t>> ParseRange(const std::string& h, int64_t size) {
  if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return std::nullopt;
  std::string spec = h.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& s, int64_t* v) {
    // Accepts digits only, so signs, spaces and empty strings are refused.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoll(s);
    return true;
  };
  int64_t first, last;
  if (a.empty()) {  // suffix: the last N bytes
    int64_t n;
    if (!num(b, &n)) return std::nullopt;
    if (n == 0 || size == 0) return std::make_pair<int64_t, int64_t>(-1, -1);
    // With size 100, "-30" gives 70 to 99, and "-500" is widened to the whole body, 0 to 99.
    return std::make_pair(std::max<int64_t>(0, size - n), size - 1);
  }
  if (!num(a, &first)) return std::nullopt;
  if (b.empty()) {
    last = size - 1;
  } else if (!num(b, &last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) return std::make_pair<int64_t, int64_t>(-1, -1);
  // The end is clamped to the last byte: "90-200" of 100 bytes becomes 90 to 99, while "100-" has
  // already been turned away as unsatisfiable.
  return std::make_pair(first, std::min(last, size - 1));
}

// `n` bytes of the resource from `offset`, with the corrupted offsets
// flipped; shorter when the file cannot be read.
std::string BodyBytes(const Resource& r, int64_t offset, int64_t n) {
  std::string out;
  if (r.file.empty()) {
    out = r.data.substr(static_cast<size_t>(offset), static_cast<size_t>(n));
  } else if (int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    out.resize(static_cast<size_t>(n));
    // pread may return fewer bytes than asked, so callers must check the size they get back.
    ssize_t got = ::pread(fd, out.data(), out.size(), offset);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    ::close(fd);
  }
  for (int64_t off : r.corrupt_offsets) {
    // Corrupt offsets count from the start of the resource, so the same byte is wrong whichever
    // range is asked for. With offset 10, corrupt offset 12 changes out[2].
    if (off >= offset && off < offset + static_cast<int64_t>(out.size())) {
      out[static_cast<size_t>(off - offset)] ^= 0x5a;
    }
  }
  return out;
}

int64_t SizeOf(const Resource& r) {
  if (r.file.empty()) return static_cast<int64_t>(r.data.size());
  struct stat st;
  // A file that cannot be examined counts as 0 bytes long.
  return ::stat(r.file.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

bool ReleaseServer::Impl::Answer(Conn& c, const Request& req) {
  // Kept locally because the response total is not known yet; each BeginResponse below passes the
  // callback back to the connection.
  std::function<void()> at_end = c.TakeAtEnd();
  Resource r;
  bool found;
  {
    std::unique_lock lock(owner->mu_);
    auto it = owner->resources_.find(req.path);
    found = it != owner->resources_.end();
    if (found) {
      // The count includes this request, so hold_after 2 lets two through and holds the third.
      int64_t seen = ++served[req.path];
      if (it->second.hold_after >= 0 && seen > it->second.hold_after) {
        // Waiting gives up mu_, so other requests, Set and Release can proceed. The resource is
        // copied only afterwards.
        cv.wait(lock, [&] { return released || stopping; });
        if (stopping) return false;
      }
      if (!it->second.scripted_statuses.empty()) {
        r.status = it->second.scripted_statuses.front();
        // Popped from the shared resource rather than a copy, so each scripted status is used once
        // across all connections.
        it->second.scripted_statuses.pop_front();
      }
      // Saved because the copy on the next line overwrites r.status. A scripted 0 leaves the
      // resource's own status in force.
      int scripted = r.status;
      r = it->second;
      r.scripted_statuses.clear();
      if (scripted != 0) r.status = scripted;
    }
  }
  if (found && r.before_answer) {
    LoggedRequest entry{req.method, req.target, {}, req.headers, std::chrono::steady_clock::now()};
    if (auto it = req.headers.find("range"); it != req.headers.end()) entry.range = it->second;
    // Called without mu_, so the hook may block or call the server's own methods without deadlock.
    r.before_answer(entry, r);
  }
  bool close_after =
      req.version == "HTTP/1.0" ||
      Lower(req.headers.count("connection") ? req.headers.at("connection") : "") == "close";
  // Sends a short text answer and returns whether the connection may stay open. HEAD gets the same
  // Content-Length but no body, so the callback then fires before the head's last byte.
  auto simple = [&](int status, const std::string& extra) {
    std::string body = std::to_string(status) + " " + Reason(status) + "\n";
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
        extra + "\r\n";
    const bool with_body = req.method != "HEAD";
    c.BeginResponse(static_cast<int64_t>(head.size() + (with_body ? body.size() : 0)), at_end);
    bool ok = c.WriteAll(head.data(), head.size());
    if (ok && with_body) ok = c.WriteAll(body.data(), body.size());
    return ok && !close_after;
  };
  if (!found) return simple(404, "");
  if (r.delay.count() > 0) {
    std::unique_lock lock(owner->mu_);
    // Waiting on the condition variable instead of sleeping lets Stop cut the delay short.
    if (cv.wait_for(lock, r.delay, [&] { return stopping.load(); })) return false;
  }
  if (req.method != "GET" && req.method != "HEAD") return simple(405, "");
  std::string extra;
  for (const auto& [k, v] : r.extra_headers) extra += k + ": " + v + "\r\n";
  // A fixed status wins over a redirect, and both win over the body.
  if (r.status != 0) return simple(r.status, extra);
  if (!r.redirect_to.empty()) {
    return simple(r.redirect_status, "Location: " + r.redirect_to + "\r\n" + extra);
  }

  const int64_t size = SizeOf(r);
  int64_t start = 0, len = size;
  int status = 200;
  std::string head_extra = extra;
  if (r.ranges) {
    head_extra += "Accept-Ranges: bytes\r\n";
    if (auto it = req.headers.find("range"); it != req.headers.end()) {
      if (auto range = ParseRange(it->second, size)) {
        if (range->first < 0) {
          return simple(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n" + extra);
        }
        status = 206;
        // The cap shortens what is served, and Content-Range reports the shorter range: 0-99 with
        // a cap of 10 becomes 0-9 and a length of 10.
        if (r.range_cap >= 0)
          range->second = std::min(range->second, range->first + r.range_cap - 1);
        start = range->first;
        len = range->second - range->first + 1;
        head_extra += "Content-Range: bytes " + std::to_string(range->first) + "-" +
                      std::to_string(range->second) + "/" +
                      (r.unknown_total ? std::string("*") : std::to_string(size)) + "\r\n";
      }
    }
  }
  // These answers end by closing the connection. Without a Content-Length, the close is what marks
  // the end of the body.
  bool ends_early = r.no_content_length || r.truncate_after >= 0 || r.stall_after >= 0;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                     "\r\nContent-Type: application/octet-stream\r\n" + head_extra;
  if (!r.no_content_length) head += "Content-Length: " + std::to_string(len) + "\r\n";
  if (ends_early || close_after) head += "Connection: close\r\n";
  head += "\r\n";
  // Content-Length still promises `len` while only `limit` bytes go out. A 1000-byte body with
  // truncate_after 300 announces 1000 and sends 300.
  int64_t limit = len;
  if (r.truncate_after >= 0) limit = std::min(limit, r.truncate_after);
  if (r.stall_after >= 0) limit = std::min(limit, r.stall_after);
  const bool complete = limit == len;  // a cut or stalled answer never ends for the client
  // A shortened answer gets an empty callback, so it stays in flight until Answer returns and
  // Serve calls `finished`.
  c.BeginResponse(
      static_cast<int64_t>(head.size()) + (req.method == "HEAD" ? 0 : std::min(len, limit)),
      complete ? at_end : std::function<void()>());
  if (!c.WriteAll(head.data(), head.size())) return false;
  if (req.method == "HEAD") return !close_after && !ends_early;
  // A negative trickle_from slows every answer. Otherwise only those starting at that offset are
  // slowed: with 0, a first download is slow but a resume at 500 is not.
  const bool trickle =
      r.trickle_bytes_per_second > 0 && (r.trickle_from < 0 || r.trickle_from == start);
  if (!(trickle ? Trickle(c, r, start, std::min(len, limit)) : SendBody(c, r, start, len, limit))) {
    return false;
  }
  if (r.stall_after >= 0 && r.stall_after < len) WaitForClose(c);
  return !ends_early && !close_after;
}

bool ReleaseServer::Impl::SendBody(Conn& c, const Resource& r, int64_t start, int64_t len,
                                   int64_t limit) {
  const int64_t n = std::min(len, limit);
  // Picks the cheapest route: memory is written directly, a file on a plain connection goes
  // through sendfile, and corrupted or TLS file bodies are built in pieces.
  if (r.corrupt_offsets.empty() && r.file.empty()) {
    return c.WriteAll(r.data.data() + start, static_cast<size_t>(n));
  }
  // sendfile copies straight to the socket and would bypass the TLS encryption.
  if (r.corrupt_offsets.empty() && !c.tls()) {
    int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = c.SendFile(fd, start, n);
    ::close(fd);
    return ok;
  }
  for (int64_t done = 0; done < n;) {
    const std::string piece = BodyBytes(r, start + done, std::min<int64_t>(n - done, 1 << 20));
    // An empty piece means the file gave no more data; failing here also keeps the loop from
    // running forever.
    if (piece.empty() || !c.WriteAll(piece.data(), piece.size())) return false;
    done += static_cast<int64_t>(piece.size());
  }
  return true;
}

bool ReleaseServer::Impl::Trickle(Conn& c, const Resource& r, int64_t start, int64_t n) {
  // A few bytes twenty times a second, or one byte at a time when slower.
  const int64_t piece = std::max<int64_t>(1, r.trickle_bytes_per_second / 20);
  const auto pause = std::chrono::microseconds(piece * 1000000 / r.trickle_bytes_per_second);
  for (int64_t sent = 0; sent < n; sent += piece) {
    const int64_t len = std::min(piece, n - sent);
    std::string bytes = BodyBytes(r, start + sent, len);
    if (static_cast<int64_t>(bytes.size()) != len || !c.WriteAll(bytes.data(), bytes.size())) {
      return false;
    }
    std::unique_lock lock(owner->mu_);
    // The pause releases mu_ while waiting, and Stop can end it early.
    if (cv.wait_for(lock, pause, [&] { return stopping.load(); })) return false;
  }
  return true;
}

void ReleaseServer::Impl::WaitForClose(Conn& c) {
  // Silence: nothing more is sent until the client gives up or we stop.
  while (!stopping) {
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    // The 50 ms timeout is how `stopping` gets noticed, as nothing else here wakes the poll on a
    // silent connection.
    int r = ::poll(&p, 1, 50);
    if (r > 0) {
      char tmp[256];
      // Either a hang-up event or a read of 0 bytes means the client has closed. Other incoming
      // bytes are read and dropped, so they do not keep poll returning at once.
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) ||
          ::recv(c.fd(), tmp, sizeof tmp, MSG_DONTWAIT) == 0) {
        return;
      }
    }
  }
}

}  // namespace zub::release_server
