/*
 * Runs HTTPFetcher against two test servers, one plain and one with TLS, and checks both what
 * comes back and what was sent. SetUp starts them and points the fetcher at the test CA; a test
 * then registers resources by path, makes its calls and compares error text or kind, bytes written
 * and the server's request log. Delays, stalls, cuts and trickles are set on the resource. Tests
 * of a time limit shorten that one and keep the others far enough away that the right one fires.
 */
#include "quorix/sdk/http_fetcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/release_server/release_server.h"
#include "testing/release_server/test_ca.h"
#include "testing/scratch/scratch_dir.h"

namespace quorix::sdk {
namespace {

using namespace std::chrono_literals;
using zub::release_server::ReleaseServer;
using zub::release_server::Resource;
using zub::scratch::ScratchDir;

// i * 131 alone repeats every 256 bytes; i / 7 shifts each round, so byte 256 is 36 where byte 0
// is 0, and the sequence starts over at 1792 (7 × 256). A slice taken from a slightly wrong offset
// therefore fails a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

Resource Body(std::string data) {
  Resource r;
  r.data = std::move(data);
  return r;
}

Resource RedirectTo(std::string location) {
  Resource r;
  r.redirect_to = std::move(location);
  return r;
}

// Collects the body up to cap bytes. A chunk that does not fit is taken in part and reported as a
// short write, with that part counted: cap 10 and a first chunk of 1000 leave 10 bytes in out. out
// never outgrows the cap, so cap_ - out.size() cannot wrap.
class StringWriter : public Writer {
 public:
  explicit StringWriter(size_t cap = SIZE_MAX) : cap_(cap) {}
  Error Write(std::string_view data, size_t* written) override {
    size_t n = std::min(data.size(), cap_ - out.size());
    out.append(data.substr(0, n));
    *written = n;
    return n < data.size() ? Error::New("short write") : Error();
  }
  std::string out;

 private:
  size_t cap_;
};

class HTTPFetcherTest : public ::testing::Test {
 protected:
  // The certificates must exist before tls_.Start, which is given their paths. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(plain_.Start({}, &err)) << err;
    zub::release_server::TestCertificates certs;
    ASSERT_TRUE(zub::release_server::MakeTestCertificates(dir_.path(), &certs, &err)) << err;
    ASSERT_TRUE(tls_.Start({true, certs.cert_file, certs.key_file}, &err)) << err;
    fetcher_.CAFileForTests = certs.ca_file;
  }

  ScratchDir dir_;
  ReleaseServer plain_;
  ReleaseServer tls_;
  HTTPFetcher fetcher_;
  Context ctx_;
};

TEST_F(HTTPFetcherTest, RedirectChainLimit) {
  // /r<n> redirects to /r<n-1>; /r0 is the document.
  plain_.Set("/r0", Body("doc"));
  for (int i = 1; i <= 6; ++i) {
    plain_.Set("/r" + std::to_string(i), RedirectTo("/r" + std::to_string(i - 1)));
  }
  // The limit counts requests, not redirects: with 5, /r4 needs five requests and arrives, while
  // /r5 would need a sixth. A max of 0 must behave as 5.
  struct Case {
    int max_redirects;
    int redirects;
    std::string want_error;  // empty: the document arrives
  } cases[] = {
      {0, 4, ""}, {0, 5, "stopped after 5 redirects"},
      {1, 0, ""}, {1, 1, "stopped after 1 redirects"},
      {3, 2, ""}, {3, 3, "stopped after 3 redirects"},
  };
  for (const auto& c : cases) {
    fetcher_.MaxRedirects = c.max_redirects;
    auto got = fetcher_.GetBytes(ctx_, plain_.Url("/r" + std::to_string(c.redirects)));
    SCOPED_TRACE("max " + std::to_string(c.max_redirects) + ", redirects " +
                 std::to_string(c.redirects));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, "doc");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text().find(c.want_error), std::string::npos) << got.error().text();
    }
  }
}

TEST_F(HTTPFetcherTest, HttpsChainNeverFallsBackToHttp) {
  plain_.Set("/doc", Body("plain doc"));
  tls_.Set("/doc", Body("tls doc"));
  tls_.Set("/to-plain", RedirectTo(plain_.Url("/doc")));
  // Here the downgrade sits behind another https hop, so a check of the first redirect alone would
  // miss it.
  tls_.Set("/hop", RedirectTo(tls_.Url("/to-plain")));
  plain_.Set("/to-tls", RedirectTo(tls_.Url("/to-plain-from-tls")));
  tls_.Set("/to-plain-from-tls", RedirectTo(plain_.Url("/doc")));
  plain_.Set("/up", RedirectTo(tls_.Url("/doc")));

  for (const char* path : {"/to-plain", "/hop"}) {
    auto got = fetcher_.GetBytes(ctx_, tls_.Url(path));
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_NE(got.error().text().find("refusing https to http redirect"), std::string::npos)
        << got.error().text();
  }
  // The rule looks at the chain's first request: http -> https -> http is followed.
  auto down = fetcher_.GetBytes(ctx_, plain_.Url("/to-tls"));
  ASSERT_TRUE(down.ok()) << down.error().text();
  EXPECT_EQ(*down, "plain doc");
  auto up = fetcher_.GetBytes(ctx_, plain_.Url("/up"));
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(*up, "tls doc");
}

TEST_F(HTTPFetcherTest, RedirectKeepsTheRangeHeader) {
  plain_.Set("/data", Body(Pattern(100)));
  plain_.Set("/moved", RedirectTo("/data"));
  StringWriter w;
  auto res = fetcher_.DownloadRange(ctx_, plain_.Url("/moved"), 10, 19, w);
  ASSERT_TRUE(res.err.ok()) << res.err.text();
  EXPECT_EQ(w.out, Pattern(100).substr(10, 10));
  // Both requests are logged, and the second must carry the Range too, or /data would be answered
  // whole instead of with ten bytes.
  auto log = plain_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "bytes=10-19");
  EXPECT_EQ(log[1].range, "bytes=10-19");
}

TEST_F(HTTPFetcherTest, ProbeReadsLengthAndRangeSupport) {
  Resource ranged = Body(Pattern(1048576));
  Resource star = ranged;
  star.unknown_total = true;
  Resource plain_bytes = Body(Pattern(5000));
  plain_bytes.ranges = false;
  // Ranges are off but named in a header, with a capital B: the match that ignores case must find
  // it in a 200.
  plain_bytes.extra_headers["Accept-Ranges"] = "Bytes";
  Resource no_header = Body(Pattern(5000));
  no_header.ranges = false;
  Resource missing;
  missing.status = 404;
  Resource cut = Body(Pattern(5000));
  cut.truncate_after = 0;  // headers, then the connection closes
  // want holds AcceptRanges, ContentLength and StatusCode. For /star the total is unknown, hence 0
  // beside a 206; the 14 of /missing is the length of the 404's own body; /cut loses its body, yet
  // Probe succeeds because the headers had arrived.
  struct Case {
    const char* path;
    Resource resource;
    ResourceProbe want;
  } cases[] = {
      {"/ranged", ranged, {true, 1048576, 206}},
      {"/star", star, {true, 0, 206}},
      {"/bytes-header", plain_bytes, {true, 5000, 200}},
      {"/no-header", no_header, {false, 5000, 200}},
      {"/missing", missing, {false, 14, 404}},
      {"/cut", cut, {true, 5000, 206}},  // the short status body's length
  };
  for (const auto& c : cases) {
    plain_.Set(c.path, c.resource);
    plain_.ClearLog();
    auto got = fetcher_.Probe(ctx_, plain_.Url(c.path));
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->AcceptRanges, c.want.AcceptRanges) << c.path;
    EXPECT_EQ(got->ContentLength, c.want.ContentLength) << c.path;
    EXPECT_EQ(got->StatusCode, c.want.StatusCode) << c.path;
    auto log = plain_.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=0-0");
  }
}

TEST_F(HTTPFetcherTest, DownloadStatusRules) {
  const std::string data = Pattern(3000);
  plain_.Set("/ranged", Body(data));
  Resource no_ranges = Body(data);
  no_ranges.ranges = false;
  plain_.Set("/whole", no_ranges);
  Resource partial;
  partial.status = 206;
  plain_.Set("/partial", partial);
  Resource gone;
  gone.status = 410;
  plain_.Set("/gone", gone);
  // An offset above 0 demands 206 and offset 0 demands 200, so the same 410 gives two texts, and a
  // 206 without a Range request fails. The texts have no Get prefix, since they come from the
  // handler.
  struct Case {
    const char* path;
    int64_t offset;
    std::string want_error;
    std::string want_range;
  } cases[] = {
      {"/ranged", 0, "", ""},
      {"/ranged", 100, "", "bytes=100-"},
      {"/partial", 0, "HTTP 206", ""},
      {"/whole", 100, "server refused Range (HTTP 200)", "bytes=100-"},
      {"/gone", 0, "HTTP 410", ""},
      {"/gone", 5, "server refused Range (HTTP 410)", "bytes=5-"},
  };
  for (const auto& c : cases) {
    plain_.ClearLog();
    StringWriter w;
    auto res = fetcher_.Download(ctx_, plain_.Url(c.path), c.offset, w, nullptr);
    SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.offset));
    EXPECT_EQ(res.err.text(), c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(w.out, data.substr(static_cast<size_t>(c.offset)));
      EXPECT_EQ(res.bytes, static_cast<int64_t>(data.size()) - c.offset);
    } else {
      EXPECT_EQ(w.out, "");  // status is decided before any body byte is written
      EXPECT_EQ(res.bytes, 0);
    }
    EXPECT_EQ(plain_.Log().at(0).range, c.want_range);
  }
}

TEST_F(HTTPFetcherTest, ProgressReports) {
  const std::string data = Pattern(200000);
  plain_.Set("/quick", Body(data));
  Resource unsized = Body(data);
  unsized.no_content_length = true;
  plain_.Set("/unsized", unsized);

  std::vector<Progress> reports;
  ProgressFunc record = [&](const Progress& p) { reports.push_back(p); };
  StringWriter w;
  auto res = fetcher_.Download(ctx_, plain_.Url("/quick"), 0, w, record);
  ASSERT_TRUE(res.err.ok());
  ASSERT_EQ(reports.size(), 1u);  // a transfer within 200 ms reports once, at its end
  EXPECT_EQ(reports[0].Received, 200000);
  EXPECT_EQ(reports[0].Total, 200000);

  reports.clear();
  StringWriter tail;
  // Resuming leaves 50000 bytes to send; the offset plus that Content-Length gives the total of
  // 200000.
  res = fetcher_.Download(ctx_, plain_.Url("/quick"), 150000, tail, record);
  ASSERT_TRUE(res.err.ok());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Received, 200000);  // the offset counts as held
  EXPECT_EQ(reports[0].Total, 200000);

  reports.clear();
  StringWriter w2;
  res = fetcher_.Download(ctx_, plain_.Url("/unsized"), 0, w2, record);
  ASSERT_TRUE(res.err.ok()) << res.err.text();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Total, 0);  // no stated length
  EXPECT_EQ(reports.back().Received, 200000);
  EXPECT_EQ(w2.out, data);
}

// A sink that takes its time, so that a transfer spans many report periods.
class SlowWriter : public StringWriter {
 public:
  Error Write(std::string_view data, size_t* written) override {
    // Sleeping inside Write holds up the transfer itself, as OnBody calls it directly: in chunks
    // of 16 KiB, 1 MiB takes 64 writes and at least 960 ms.
    std::this_thread::sleep_for(15ms);
    return StringWriter::Write(data, written);
  }
};

TEST_F(HTTPFetcherTest, ProgressIsThrottled) {
  plain_.Set("/slow", Body(Pattern(1024 * 1024)));
  std::vector<std::pair<std::chrono::steady_clock::time_point, Progress>> reports;
  SlowWriter w;
  auto start = std::chrono::steady_clock::now();
  auto res = fetcher_.Download(ctx_, plain_.Url("/slow"), 0, w, [&](const Progress& p) {
    reports.emplace_back(std::chrono::steady_clock::now(), p);
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.err.ok());
  ASSERT_GE(reports.size(), 2u);
  // One report for each full 200 ms plus the closing one: a transfer of 1100 ms allows 5 + 1.
  EXPECT_LE(reports.size(), static_cast<size_t>(elapsed / 200ms) + 1);
  // Stops before the last report, which Finish makes at the end of the stream however recent the
  // one before it was.
  for (size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_GE(reports[i].first - reports[i - 1].first, 200ms);
    EXPECT_GE(reports[i].second.Received, reports[i - 1].second.Received);
    EXPECT_GT(reports[i].second.BytesPerSecond, 0);
  }
  EXPECT_EQ(reports.back().second.Received, 1024 * 1024);
}

TEST_F(HTTPFetcherTest, DownloadRange) {
  const std::string data = Pattern(1000);
  plain_.Set("/ranged", Body(data));
  Resource whole = Body(data);
  whole.ranges = false;
  plain_.Set("/whole", whole);
  Resource missing;
  missing.status = 404;
  plain_.Set("/missing", missing);

  // Room for exactly 990 to 999, both ends included; one byte more from the server would be a
  // short write.
  StringWriter w(10);
  auto res = fetcher_.DownloadRange(ctx_, plain_.Url("/ranged"), 990, 999, w);
  EXPECT_TRUE(res.err.ok()) << res.err.text();
  EXPECT_EQ(w.out, data.substr(990));
  EXPECT_EQ(plain_.Log().back().range, "bytes=990-999");

  // A server ignoring the range answers 200 with everything: the bounded
  // sink's short write ends the transfer.
  StringWriter bounded(10);
  res = fetcher_.DownloadRange(ctx_, plain_.Url("/whole"), 0, 9, bounded);
  // The writer's error comes back unchanged, and the 10 bytes it took before failing are counted.
  EXPECT_EQ(res.err.text(), "short write");
  EXPECT_EQ(res.bytes, 10);

  StringWriter none;
  res = fetcher_.DownloadRange(ctx_, plain_.Url("/missing"), 0, 9, none);
  EXPECT_EQ(res.err.text(), "HTTP 404");
  EXPECT_EQ(none.out, "");
}

TEST_F(HTTPFetcherTest, GetBytesCapsAtThirtyTwoMebibytes) {
  // One byte over 32 × 1024 × 1024 = 33554432: the result is cut to the cap and is still a
  // success.
  plain_.Set("/big", Body(std::string(33554433, 'x')));
  auto got = fetcher_.GetBytes(ctx_, plain_.Url("/big"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 33554432u);
  Resource missing;
  missing.status = 404;
  plain_.Set("/missing", missing);
  auto none = fetcher_.GetBytes(ctx_, plain_.Url("/missing"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "HTTP 404");
}

TEST_F(HTTPFetcherTest, GetBytesDeadline) {
  Resource slow = Body("late");
  slow.delay = 3s;
  plain_.Set("/slow", slow);
  Resource stalled = Body(Pattern(10000));
  stalled.stall_after = 100;
  plain_.Set("/stalled", stalled);
  // The deadline must hold both before the headers and in mid-body. IdleTimeout stays at its
  // default of 60 s, so an end after 300 ms comes from the context, which the error's kind
  // confirms.
  fetcher_.DocumentTimeout = 300ms;
  for (const char* path : {"/slow", "/stalled"}) {
    auto got = fetcher_.GetBytes(ctx_, plain_.Url(path));
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_TRUE(got.error().Is(kDeadlineKind)) << got.error().text();
    EXPECT_NE(got.error().text().find("context deadline exceeded"), std::string::npos);
  }
}

TEST_F(HTTPFetcherTest, SilentServerHitsTheIdleTimeout) {
  Resource before_headers = Body("late");
  before_headers.delay = 30s;
  plain_.Set("/silent", before_headers);
  Resource mid_body = Body(Pattern(100000));
  mid_body.stall_after = 5000;
  plain_.Set("/stall", mid_body);
  // The reverse of GetBytesDeadline: 1 s of silence against a 60 s deadline, so the idle rule has
  // to fire first. The speed floor keeps its default window of 60 s and stays out of the way.
  fetcher_.IdleTimeout = 1s;
  fetcher_.DocumentTimeout = 60s;
  for (const char* path : {"/silent", "/stall"}) {
    auto start = std::chrono::steady_clock::now();
    StringWriter w;
    auto res = fetcher_.Download(ctx_, plain_.Url(path), 0, w, nullptr);
    EXPECT_FALSE(res.err.ok()) << path;
    EXPECT_FALSE(res.err.Is(kDeadlineKind));
    auto got = fetcher_.GetBytes(ctx_, plain_.Url(path));
    EXPECT_FALSE(got.ok()) << path;
    EXPECT_FALSE(got.error().Is(kDeadlineKind)) << got.error().text();  // idle, not the deadline
    // Two transfers of about 1 s each fit well within 20 s; waiting out the 30 s delay would not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST_F(HTTPFetcherTest, ACrawlingTransferFailsUnderTheSpeedFloor) {
  const std::string body = Pattern(24000);
  Resource crawling = Body(body);
  crawling.trickle_bytes_per_second = 8;
  Resource crawling_range = Body(body);  // only the answer from offset 12000 crawls
  crawling_range.trickle_bytes_per_second = 8;
  crawling_range.trickle_from = 12000;
  // 24000 bytes at 8192 a second last about 2.9 s, with eight times the floor in each 1 s window.
  Resource steady = Body(body);  // 8 KiB a second for about three windows
  steady.trickle_bytes_per_second = 8 * 1024;
  // Silent for longer than the 1 s window but less than the 5 s idle limit: it passes because the
  // floor applies once the body flows.
  Resource late = Body(body);  // silent before the headers, then fast: the idle rule's
  late.delay = 1500ms;
  struct Case {
    const char* what;
    Resource resource;
    int64_t first;  // the range asked for; -1: a plain download
    bool too_slow;
  } cases[] = {
      {"whole body at 8 bytes a second", crawling, -1, true},
      {"one range at 8 bytes a second", crawling_range, 12000, true},
      {"the other ranges at full speed", crawling_range, 0, false},
      {"a steady slow body", steady, -1, false},
      {"a late start", late, -1, false},
  };
  fetcher_.IdleTimeout = 5s;
  fetcher_.SlowWindow = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plain_.Set("/file", c.resource);
    // Without the floor the whole body would take 24000 / 8 = 3000 s; the watchdog turns that into
    // a failed check instead of a hang.
    const Context watchdog = ctx_.WithTimeout(20s);  // generous; the floor's window is 1 s
    StringWriter w;
    // first + 11999 is inclusive, so 12000 bytes are asked for: a range from 0 ends just before
    // trickle_from and runs at full speed.
    const TransferResult res =
        c.first < 0
            ? fetcher_.Download(watchdog, plain_.Url("/file"), 0, w, nullptr)
            : fetcher_.DownloadRange(watchdog, plain_.Url("/file"), c.first, c.first + 11999, w);
    // MinBytesPerSecond is left at 0, so the text must name the default of 1024. At 8 bytes a
    // second one window brings about 8 bytes, far below the 1000 allowed here.
    if (c.too_slow) {
      EXPECT_EQ(res.err.text(), "Get \"" + plain_.Url("/file") +
                                    "\": transfer too slow: under 1024 bytes/s for 1s");
      EXPECT_LT(res.bytes, 1000);
    } else {
      EXPECT_TRUE(res.err.ok()) << res.err.text();
      EXPECT_EQ(w.out, c.first < 0 ? body : body.substr(static_cast<size_t>(c.first), 12000));
    }
    watchdog.Cancel();
  }
}

TEST_F(HTTPFetcherTest, CancellationEndsATransfer) {
  Resource stalled = Body(Pattern(100000));
  stalled.stall_after = 1000;
  plain_.Set("/stall", stalled);
  Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  StringWriter w;
  auto res = fetcher_.Download(ctx, plain_.Url("/stall"), 0, w, nullptr);
  // Joined before the checks: the thread uses ctx by reference, and destroying a joinable thread
  // would terminate the program.
  canceller.join();
  EXPECT_TRUE(res.err.Is(kCanceledKind)) << res.err.text();
  EXPECT_EQ(res.bytes, 1000);
  // An ended context sends nothing.
  plain_.ClearLog();
  // No status arrives, so Probe returns the error rather than dropping it as it does once headers
  // are in.
  EXPECT_TRUE(fetcher_.Probe(ctx, plain_.Url("/stall")).error().Is(kCanceledKind));
  EXPECT_TRUE(plain_.Log().empty());
}

TEST_F(HTTPFetcherTest, TransportErrors) {
  Resource cut = Body(Pattern(100000));
  cut.truncate_after = 5000;
  plain_.Set("/cut", cut);
  StringWriter w;
  auto res = fetcher_.Download(ctx_, plain_.Url("/cut"), 0, w, nullptr);
  EXPECT_EQ(res.bytes, 5000);
  // rfind from position 0 can match at the start alone, so this tests the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(res.err.text().rfind("Get \"" + plain_.Url("/cut") + "\": ", 0), 0u) << res.err.text();
  // A document cut short is an error, never a shorter result.
  EXPECT_FALSE(fetcher_.GetBytes(ctx_, plain_.Url("/cut")).ok());

  tls_.Set("/doc", Body("tls doc"));
  HTTPFetcher untrusting;  // the platform store does not know the test CA
  auto got = untrusting.GetBytes(ctx_, tls_.Url("/doc"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("Get \"" + tls_.Url("/doc") + "\": ", 0), 0u)
      << got.error().text();

  // Two schemes that must be refused and a port where nothing is expected to listen; each has to
  // fail in the same wrapped form.
  for (std::string url : {std::string("ftp://127.0.0.1:1/x"), std::string("file:///etc/hostname"),
                          std::string("http://127.0.0.1:1/refused")}) {
    auto r = fetcher_.GetBytes(ctx_, url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().text().rfind("Get \"" + url + "\": ", 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace quorix::sdk
