/*
 * Runs whole downloads against a local release server and judges them by the server's request log,
 * the files left on disk and the progress reports. Serve publishes bytes and returns the artifact
 * record that matches them, Run downloads that record to the fixture's destination, and tests bend
 * the resource, the record or the policy in between. In the logs an attempt starts with a probe,
 * seen as "bytes=0-0", followed by ranged requests or by one plain request with an empty range.
 * Tests that run several cases remove the destination and clear the log between them where
 * leftovers would change the outcome. The kill test uses a child process, and the TLS test brings
 * its own server.
 */
#include "quorix/sdk/download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "quorix/sdk/http_fetcher.h"
#include "quorix/sdk/part_meta.h"
#include "testing/release_server/release_server.h"
#include "testing/release_server/test_ca.h"
#include "testing/scratch/scratch_dir.h"

// POSIX leaves this declaration to the program. The kill test passes it to posix_spawn so that the
// child inherits the environment.
extern char** environ;

namespace quorix::sdk {
namespace {

using namespace std::chrono_literals;
using zub::release_server::LoggedRequest;
using zub::release_server::ReleaseServer;
using zub::release_server::Resource;
using zub::scratch::ScratchDir;
namespace fs = std::filesystem;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Repeatable bytes that differ between ranges, so a range written at the wrong offset changes the
// digest. The first term alone repeats every 256 bytes; the second shifts it. Byte 0 is 0, while
// byte 65536, the start of the second 64 KiB range, is 65536 / 251 = 261, cut to 5.
std::string Pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Computed with OpenSSL, not with the hasher the download uses, so the expected digest is
// independent of the code under test. It must be lower case because the download compares the text
// exactly.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : d) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

std::string Upper(std::string s) {
  // toupper takes an int that must fit an unsigned char, hence the cast before the call.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing file reads as an empty string, so a comparison with the expected data fails instead of
// throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what was there. The temporary stream closes at the end of the statement, so the bytes
// can be read by the next line. The parent directory must already exist.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A release document's artifact record, as far as a download reads it.
struct TestArtifact {
  std::vector<std::string> mirrors;
  int64_t bytes = 0;
  std::string digest;
  const std::vector<std::string>& urls() const { return mirrors; }
  int64_t size() const { return bytes; }
  const std::string& sha256() const { return digest; }
};

// Keeps the log's order. An empty entry is a request for the whole body.
std::vector<std::string> Ranges(const std::vector<LoggedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.range);
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server_.Start({}, &err)) << err;
    // A transfer that goes idle fails after this long, so requests a test holds back have to be
    // released sooner.
    fetcher_.IdleTimeout = 5s;
    // The "staging" directory does not exist yet: the download creates it, and tests that plant
    // files beforehand must create it themselves.
    dest_ = dir_ / "staging/app.zip";
  }

  // Reads ctx_ at the time of the call, so a test may swap the context first. Policy fields left
  // unset get their defaults inside the download: three attempts, eight workers and 4 MiB ranges,
  // which the expected logs below depend on.
  Result<VerifiedFile<TestArtifact>> Run(const TestArtifact& a, Policy policy = {},
                                         const ProgressFunc& progress = nullptr) {
    return DownloadArtifact(ctx_, &fetcher_, &a, dest_, policy, progress);
  }

  // The record always describes `data` itself. A mismatch therefore has to come from the
  // resource's settings or from changing the returned record. Serving the same path again replaces
  // the resource.
  TestArtifact Serve(const std::string& path, const std::string& data, Resource r = {}) {
    r.data = data;
    server_.Set(path, r);
    return TestArtifact{{server_.Url(path)}, static_cast<int64_t>(data.size()), Sha256Hex(data)};
  }

  // Holds after success, when the ".part" file was renamed and its side file removed, and after a
  // failed attempt, which removes both.
  void ExpectNoSideFiles() {
    EXPECT_FALSE(fs::exists(dest_ + ".part"));
    EXPECT_FALSE(fs::exists(dest_ + ".part.meta"));
  }

  ScratchDir dir_;
  ReleaseServer server_;
  HTTPFetcher fetcher_;
  Context ctx_;
  std::string dest_;
};

// The destination is hashed before any mirror is contacted, so a match ends the call with an empty
// source URL.
TEST_F(DownloadTest, DestinationAlreadyThereFetchesNothing) {
  const std::string data = Pattern(5000);
  TestArtifact a = Serve("/a.zip", data);
  fs::create_directories(fs::path(dest_).parent_path());
  WriteFile(dest_, data);
  auto got = Run(a);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->SourceURL, "");
  EXPECT_EQ(got->Path, dest_);
  EXPECT_TRUE(server_.Log().empty());  // not even a probe
}

TEST_F(DownloadTest, ParallelRangesAreExact) {
  // With the default 4 MiB ranges this gives two full ranges and a last one of 2 MiB, 8388608 to
  // 10485759.
  const std::string data = Pattern(10 * MiB);
  TestArtifact a = Serve("/a.zip", data);
  std::vector<Progress> reports;
  // The callback runs on worker threads, but the download calls it under its own lock, so the
  // vector needs none.
  auto got = Run(a, {}, [&](const Progress& p) { reports.push_back(p); });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->SourceURL, a.mirrors[0]);
  EXPECT_EQ(got->Artifact.digest, a.digest);
  EXPECT_EQ(ReadFile(dest_), data);
  ExpectNoSideFiles();
  auto ranges = Ranges(server_.Log());
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], "bytes=0-0");
  // Compared as a set because the workers' requests may reach the server in any order. The probe
  // is first since it ends before a worker starts.
  EXPECT_EQ(std::set<std::string>(ranges.begin() + 1, ranges.end()),
            (std::set<std::string>{"bytes=0-4194303", "bytes=4194304-8388607",
                                   "bytes=8388608-10485759"}));
  // One report per finished range. The byte count grows under the same lock, so the last report
  // carries the total; a ranged transfer reports no speed.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports.back().Received, 10 * MiB);
  EXPECT_EQ(reports.back().Total, 10 * MiB);
  EXPECT_EQ(reports.back().BytesPerSecond, 0);
}

TEST_F(DownloadTest, SingleStreamWhenRangesDoNotFit) {
  Resource unknown_total;
  unknown_total.unknown_total = true;  // the probe learns no length
  Resource no_ranges;
  no_ranges.ranges = false;
  Policy one_worker;
  one_worker.ParallelWorkers = 1;
  Policy chunk_is_size;
  // A file is cut only when the range size is smaller than the file, so equal sizes mean one
  // stream.
  chunk_is_size.ChunkSize = 300 * KiB;
  struct Case {
    const char* name;
    Resource resource;
    Policy policy;
  } cases[] = {
      {"probe total differs", unknown_total, {}},
      {"no range support", no_ranges, {}},
      {"one worker", {}, one_worker},
      {"artifact of exactly the range size", {}, chunk_is_size},
  };
  const std::string data = Pattern(300 * KiB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestArtifact a = Serve("/a.zip", data, c.resource);
    // Otherwise the previous case's file would match and nothing would be requested.
    fs::remove(dest_);
    server_.ClearLog();
    auto got = Run(a, c.policy);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(ReadFile(dest_), data);
    EXPECT_EQ(Ranges(server_.Log()), (std::vector<std::string>{"bytes=0-0", ""}));
    ExpectNoSideFiles();
  }
}

TEST_F(DownloadTest, RetriesEachMirrorWithDoublingWaits) {
  Resource e500, e503;
  e500.status = 500;
  e503.status = 503;
  server_.Set("/one", e500);
  server_.Set("/two", e503);
  // The size and digest never come into play, because no request succeeds.
  TestArtifact a{{server_.Url("/one"), server_.Url("/two")}, 100, Sha256Hex("x")};
  auto got = Run(a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "HTTP 503");  // the sixth attempt's error
  ExpectNoSideFiles();
  EXPECT_FALSE(fs::exists(dest_));

  // Each attempt is a probe and one GET: three attempts per mirror, in order.
  auto log = server_.Log();
  // Two mirrors, three attempts, two requests: a failed probe does not end an attempt, it only
  // rules out ranges, and the plain request still follows.
  ASSERT_EQ(log.size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(log[i].target, i < 6 ? "/one" : "/two") << i;
  // Entries 0 and 1 are a mirror's first attempt, 2 and 3 its second, 4 and 5 its third. The gaps
  // from 1 to 2 and from 3 to 4 hold the waits of 200 and 400 ms. Only lower bounds are checked,
  // so a slow machine does no harm.
  for (size_t mirror : {0u, 6u}) {
    EXPECT_GE(log[mirror + 2].at - log[mirror + 1].at, 200ms);
    EXPECT_GE(log[mirror + 4].at - log[mirror + 3].at, 400ms);
  }
}

// A failed attempt on the only mirror is followed, after 200 ms, by a second one that finds the
// server answering normally.
TEST_F(DownloadTest, RecoversOnALaterAttempt) {
  const std::string data = Pattern(200 * KiB);
  Resource flaky;
  flaky.scripted_statuses = {500, 500};  // the first attempt's probe and GET
  TestArtifact a = Serve("/a.zip", data, flaky);
  auto got = Run(a);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(ReadFile(dest_), data);
  ExpectNoSideFiles();
}

TEST_F(DownloadTest, CancelDuringRetryWaitReturnsAtOnce) {
  Resource down;
  down.status = 500;
  server_.Set("/down", down);
  TestArtifact a{{server_.Url("/down")}, 100, Sha256Hex("x")};
  Policy many;
  many.MaxAttempts = 30;  // waits that would add up to hours
  ctx_ = Context().WithCancel();
  std::thread canceller([this] {
    // The first wait ends at about 200 ms and the second would last until about 600 ms, so the
    // cancel normally lands in the second. The call then reports the context's error, not the last
    // HTTP 500.
    std::this_thread::sleep_for(300ms);
    ctx_.Cancel();
  });
  auto got = Run(a, many);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "context canceled");
}

TEST_F(DownloadTest, RangeLengthMustMatch) {
  const std::string data = Pattern(256 * KiB);
  Resource capped;
  // Such a range transfer ends without an error but with 1000 bytes where 65536 were asked for,
  // and the count check rejects it.
  capped.range_cap = 1000;  // answers fewer bytes than asked
  Resource ignores_ranges;  // claims ranges but answers every request whole
  // The added header makes the probe believe in ranges. The 256 KiB body then overruns the 64 KiB
  // buffer of a range, which takes what fits and fails on the rest.
  ignores_ranges.ranges = false;
  ignores_ranges.extra_headers["Accept-Ranges"] = "bytes";
  struct Case {
    const char* name;
    Resource resource;
    std::string want;
  } cases[] = {
      {"short range", capped, "short range read"},
      {"whole body for a range", ignores_ranges, "short write"},
  };
  Policy policy;
  // Smaller than the file, so the ranged path is taken.
  policy.ChunkSize = 64 * KiB;
  policy.MaxAttempts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestArtifact a = Serve("/a.zip", data, c.resource);
    auto got = Run(a, policy);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
    ExpectNoSideFiles();
    EXPECT_FALSE(fs::exists(dest_));
  }
}

TEST_F(DownloadTest, DigestOrSizeMismatch) {
  const std::string data = Pattern(100 * KiB);
  Resource corrupt;
  // This offset lies in the first 16 KiB range, 0 to 16383, and also in the single stream, so one
  // resource serves both cases.
  corrupt.corrupt_offsets = {12345};
  Policy two;
  // A mismatch is retried like any other failure; the second attempt has to fail in the same way
  // and clean up too.
  two.MaxAttempts = 2;
  struct Case {
    const char* name;
    Resource resource;
    bool upper_digest;
    int64_t size_delta;
    Policy policy;
  } cases[] = {
      {"upper-case digest never matches", {}, true, 0, two},
      {"corrupted body", corrupt, false, 0, two},
      {"corrupted ranges", corrupt, false, 0,
       [] {
         Policy p;
         p.ChunkSize = 16 * KiB;
         p.MaxAttempts = 1;
         return p;
       }()},
      {"size differs", {}, false, -1, two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestArtifact a = Serve("/a.zip", data, c.resource);
    if (c.upper_digest) a.digest = Upper(a.digest);
    // One byte less than the server sends: the probe's length no longer fits, so the body comes as
    // one stream, and the finished file of 102400 bytes is rejected against 102399 before it is
    // hashed.
    a.bytes += c.size_delta;
    auto got = Run(a, c.policy);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "sha256 or size mismatch");
    ExpectNoSideFiles();
    EXPECT_FALSE(fs::exists(dest_));
  }
}

TEST_F(DownloadTest, StreamResumesFromAMatchingPartFile) {
  const std::string data = Pattern(100 * KiB);
  Resource no_ranges;
  no_ranges.ranges = false;
  TestArtifact a = Serve("/a.zip", data, no_ranges);
  fs::create_directories(fs::path(dest_).parent_path());

  // A complete ".part" with its side file, from a run that died before the
  // rename: requested from its end, which this server refuses; the next
  // attempt starts over.
  WriteFile(dest_ + ".part", data);
  // The list of ranges is empty because a stream resumes by the length of the ".part" file,
  // provided that the URL, size and digest here match.
  internal::writePartMeta(dest_ + ".part.meta", {a.mirrors[0], a.bytes, a.digest, {}});
  auto got = Run(a);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The refused request starts at 102400, the file's full length. That attempt's failure removes
  // both side files, so the second one asks for the whole body.
  EXPECT_EQ(Ranges(server_.Log()),
            (std::vector<std::string>{"bytes=0-0", "bytes=102400-", "bytes=0-0", ""}));
  EXPECT_EQ(ReadFile(dest_), data);
  ExpectNoSideFiles();

  // With range support the stream continues where the ".part" file ends.
  TestArtifact b = Serve("/b.zip", data);
  fs::remove(dest_);
  // The kept 40000 bytes are not checked before the request; the digest taken over the whole file
  // afterwards covers them.
  WriteFile(dest_ + ".part", data.substr(0, 40000));
  internal::writePartMeta(dest_ + ".part.meta", {b.mirrors[0], b.bytes, b.digest, {}});
  server_.ClearLog();
  Policy one_worker;
  one_worker.ParallelWorkers = 1;
  got = Run(b, one_worker);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Ranges(server_.Log()), (std::vector<std::string>{"bytes=0-0", "bytes=40000-"}));
  EXPECT_EQ(ReadFile(dest_), data);

  // A ".part" whose side file names another mirror is thrown away.
  fs::remove(dest_);
  WriteFile(dest_ + ".part", data.substr(0, 40000));
  internal::writePartMeta(dest_ + ".part.meta", {"https://elsewhere/", b.bytes, b.digest, {}});
  server_.ClearLog();
  got = Run(b, one_worker);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Ranges(server_.Log()), (std::vector<std::string>{"bytes=0-0", ""}));
}

TEST_F(DownloadTest, SideFilesCountOnlyFinishedRangesOfThisDownload) {
  const std::string data = Pattern(256 * KiB);
  TestArtifact a = Serve("/a.zip", data);
  Policy policy;
  policy.ChunkSize = 64 * KiB;
  policy.ParallelWorkers = 2;
  // The four valid ranges of this layout. In the cases with a wrong URL or digest they would be
  // accepted if the list alone were looked at.
  const std::vector<std::pair<int64_t, int64_t>> all = {
      {0, 65535}, {65536, 131071}, {131072, 196607}, {196608, 262143}};
  struct Case {
    const char* name;
    internal::PartMeta meta;
    size_t kept;  // ranges taken from the side file (their bytes are in the ".part" file)
  } cases[] = {
      {"another mirror", {"http://127.0.0.1:1/a.zip", a.bytes, a.digest, all}, 0},
      {"another digest", {a.mirrors[0], a.bytes, Upper(a.digest), all}, 0},
      // Same download, other range size: no entry is a range of this one.
      {"another range size", {a.mirrors[0], a.bytes, a.digest, {{0, 99}, {100, 299}}}, 0},
      // The first range, with a flipped digit, made-up pairs, a range past
      // the end and repeats around it: only the first range counts, once.
      {"made-up entries",
       {a.mirrors[0],
        a.bytes,
        a.digest,
        {{0, 65535},
         {0, 65535},
         {65536, 131070},
         {65536, 131071 + 10 * MiB},
         {1, 65536},
         {-65536, -1},
         {262144, 327679},
         {0, 65535},
         {999999999, 1000065534}}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest_);
    fs::create_directories(fs::path(dest_).parent_path());
    // Only the counted ranges have their bytes here; the download extends the file to full size
    // and the gap reads as zeros. A range counted by mistake would stay zero and spoil the digest.
    WriteFile(dest_ + ".part", data.substr(0, c.kept * 64 * KiB));
    internal::writePartMeta(dest_ + ".part.meta", c.meta);
    server_.ClearLog();
    std::vector<Progress> reports;
    auto got = Run(a, policy, [&](const Progress& p) {
      reports.push_back(p);
      EXPECT_LE(p.Received, p.Total);
      // The side file is rewritten before each report: it names this
      // download and lists the ranges finished so far.
      auto meta = internal::loadPartMeta(dest_ + ".part.meta");
      ASSERT_TRUE(meta.has_value());
      EXPECT_EQ(meta->url, a.mirrors[0]);
      EXPECT_EQ(meta->sha256, a.digest);
      EXPECT_EQ(meta->size, a.bytes);
      // The current report was pushed above, so it is included. With one range kept, the first
      // report sees two entries.
      EXPECT_EQ(meta->done.size(), c.kept + reports.size());
    });
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(server_.Log().size(), 5u - c.kept);  // the probe and the missing ranges
    ASSERT_EQ(reports.size(), 4u - c.kept);
    // Progress starts from the kept bytes: with one range kept, the first report is 2 * 65536 =
    // 131072.
    EXPECT_EQ(reports.front().Received, static_cast<int64_t>(c.kept + 1) * 64 * KiB);
    EXPECT_EQ(reports.back().Received, a.bytes);
    EXPECT_EQ(ReadFile(dest_), data);
    ExpectNoSideFiles();
  }
}

TEST_F(DownloadTest, AReplacedPartFileNeverBecomesTheDestination) {
  // Another writer puts a file of the right size at the ".part" name while
  // the download runs. The download verified its own file, not that one:
  // the attempt fails rather than rename it, and the next one starts over.
  const std::string data = Pattern(256 * KiB);
  Resource no_ranges;
  no_ranges.ranges = false;
  Policy ranged;
  ranged.ChunkSize = 64 * KiB;
  ranged.ParallelWorkers = 2;
  struct Case {
    const char* what;
    Resource resource;
    Policy policy;
  } cases[] = {
      {"parallel ranges", {}, ranged},
      {"one stream", no_ranges, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestArtifact a = Serve("/a.zip", data, c.resource);
    fs::remove(dest_);
    server_.ClearLog();
    bool replaced = false;
    auto got = Run(a, c.policy, [&](const Progress&) {
      // Only the first report plants the file. Later ones, including those of the second attempt,
      // leave the ".part" name alone.
      if (std::exchange(replaced, true)) return;
      // Written under another name and renamed over, so the name leads to a new file while the
      // download still holds the old one open. Writing to the ".part" name directly would change
      // the locked file itself.
      WriteFile(dest_ + ".other", std::string(data.size(), 'x'));
      fs::rename(dest_ + ".other", dest_ + ".part");
    });
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(ReadFile(dest_), data);
    // Two attempts, each with its probe.
    const auto ranges = Ranges(server_.Log());
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-0"), 2);
    ExpectNoSideFiles();
    // Counts the whole directory, so a leftover under the temporary name used during the final
    // move would be noticed as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dest_).parent_path()),
                            fs::directory_iterator()),
              1)
        << "only the destination is left";
  }
}

TEST_F(DownloadTest, ASecondDownloadOfTheSameDestinationLeavesTheFirstAlone) {
  const std::string data = Pattern(256 * KiB);
  Resource held;
  held.hold_after = 2;  // the probe and one range, then every request waits
  TestArtifact a = Serve("/a.zip", data, held);
  Policy policy;
  policy.ChunkSize = 64 * KiB;
  policy.ParallelWorkers = 2;
  // Atomic because a worker thread raises it while this thread polls it.
  std::atomic<int> reports{0};
  Result<VerifiedFile<TestArtifact>> first = Error::New("not run");
  std::thread runner([&] { first = Run(a, policy, [&](const Progress&) { ++reports; }); });
  for (int i = 0; i < 2000 && reports == 0; ++i) std::this_thread::sleep_for(10ms);
  // One at most, since the server answers only one range before it holds the rest. From here until
  // the release the first download stands still, so the snapshots below stay valid.
  ASSERT_EQ(reports, 1) << "the first download never finished a range";
  const std::string part = ReadFile(dest_ + ".part");
  const std::string meta = ReadFile(dest_ + ".part.meta");
  const size_t requests = server_.Log().size();

  Context second_ctx;
  auto second = DownloadArtifact(second_ctx, &fetcher_, &a, dest_, policy, nullptr);
  ASSERT_FALSE(second.ok());
  // The lock is tried before the probe, and a busy file ends the call without a retry. That is why
  // neither the log nor the side files change.
  EXPECT_EQ(second.error().text(), dest_ + ".part is being written by another download");
  EXPECT_EQ(server_.Log().size(), requests) << "the second asked for nothing";
  EXPECT_EQ(ReadFile(dest_ + ".part"), part);
  EXPECT_EQ(ReadFile(dest_ + ".part.meta"), meta);

  // Holding is switched off before the waiting requests are let go, so the requests that follow
  // are not held again.
  server_.Update("/a.zip", [](Resource& r) { r.hold_after = -1; });
  server_.Release();
  runner.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(ReadFile(dest_), data);
  ExpectNoSideFiles();
}

TEST_F(DownloadTest, AtMostTheWorkerCountInFlight) {
  const std::string data = Pattern(4 * MiB);
  Resource slow;
  // Keeps requests open long enough to overlap, which makes the number in flight visible.
  slow.delay = 20ms;
  TestArtifact a = Serve("/a.zip", data, slow);
  for (int64_t workers : {0, 3}) {  // 0: the default of 8
    SCOPED_TRACE(workers);
    fs::remove(dest_);
    server_.ClearLog();
    Policy policy;
    policy.ChunkSize = 64 * KiB;
    policy.ParallelWorkers = workers;
    auto got = Run(a, policy);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // 4 MiB in 64 KiB ranges makes 64, plus the probe.
    EXPECT_EQ(server_.Log().size(), 65u);
    EXPECT_LE(server_.max_in_flight(), workers ? workers : 8);
    // Shows that ranges do overlap. The full worker count is not demanded, as it depends on
    // timing.
    EXPECT_GE(server_.max_in_flight(), 2);
  }
}

TEST_F(DownloadTest, ResumesOnlyMissingRangesAfterTheProcessWasKilled) {
  const std::string data = Pattern(MiB);
  Resource held;
  held.hold_after = 6;  // the probe and five ranges, then every request waits
  TestArtifact a = Serve("/a.zip", data, held);

  // The tool takes the URL, size, digest, destination, worker count and range size. It has to be a
  // process of its own, so that SIGKILL ends it with no chance to clean up its side files.
  std::vector<std::string> args = {
      SDK_DOWNLOAD_TOOL,       a.mirrors[0], std::to_string(a.bytes), a.digest, dest_, "2",
      std::to_string(64 * KiB)};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  const std::string meta_path = dest_ + ".part.meta";
  std::optional<internal::PartMeta> meta;
  // Waits up to ten seconds. Five is also the most the child can reach, because its later requests
  // are held.
  for (int i = 0; i < 1000; ++i) {
    meta = internal::loadPartMeta(meta_path);
    if (meta && meta->done.size() == 5) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  // The child has to be gone before the next download: the kernel drops its lock on the ".part"
  // file when the process ends, and until then a new download would fail as busy.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(meta && meta->done.size() == 5) << "the child never finished five ranges";
  EXPECT_EQ(meta->url, a.mirrors[0]);

  server_.Update("/a.zip", [](Resource& r) { r.hold_after = -1; });
  server_.Release();
  // The killed child's last requests may still sit unread in the server's
  // sockets; they must not be counted as the resumed run's.
  ASSERT_TRUE(server_.WaitUntilQuiet()) << "the killed child's connections never ended";
  server_.ClearLog();
  Policy policy;
  // Must equal the child's range size, or none of the recorded ranges would count.
  policy.ChunkSize = 64 * KiB;
  policy.ParallelWorkers = 2;
  auto got = Run(a, policy);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(ReadFile(dest_), data);
  ExpectNoSideFiles();

  // Taken from the side file because timing decides which five ranges finished. Of the 16 ranges
  // in 1 MiB, 11 remain.
  std::set<std::string> want;
  for (int64_t start = 0; start < MiB; start += 64 * KiB) {
    if (std::find(meta->done.begin(), meta->done.end(),
                  std::make_pair(start, start + 64 * KiB - 1)) == meta->done.end()) {
      want.insert("bytes=" + std::to_string(start) + "-" + std::to_string(start + 64 * KiB - 1));
    }
  }
  auto ranges = Ranges(server_.Log());
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[0], "bytes=0-0");
  EXPECT_EQ(std::set<std::string>(ranges.begin() + 1, ranges.end()), want);
  // The set above would hide a range requested twice; the count does not.
  EXPECT_EQ(ranges.size(), 1 + want.size());
}

TEST_F(DownloadTest, NoArtifactOrNoMirror) {
  // The type is spelled out because it cannot be deduced from a null pointer.
  auto none = DownloadArtifact<TestArtifact>(ctx_, &fetcher_, nullptr, dest_, {}, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "nil artifact or empty urls");
  // The missing mirrors are noticed first, so the digest is never compared.
  TestArtifact empty{{}, 1, "x"};
  auto no_urls = Run(empty);
  ASSERT_FALSE(no_urls.ok());
  EXPECT_EQ(no_urls.error().text(), "nil artifact or empty urls");
}

}  // namespace
}  // namespace quorix::sdk

namespace quorix::sdk {
namespace {

TEST(DownloadTlsTest, ParallelDownloadOverHttps) {
  ScratchDir dir;
  zub::release_server::TestCertificates certs;
  std::string err;
  ASSERT_TRUE(zub::release_server::MakeTestCertificates(dir.path(), &certs, &err)) << err;
  ReleaseServer server;
  ASSERT_TRUE(server.Start({true, certs.cert_file, certs.key_file}, &err)) << err;
  // The 17 extra bytes make a fourth, very short range, 3145728 to 3145744.
  const std::string data = Pattern(3 * MiB + 17);
  Resource r;
  r.data = data;
  server.Set("/a.zip", r);
  HTTPFetcher fetcher;
  // Lets the fetcher accept the certificate made for this test.
  fetcher.CAFileForTests = certs.ca_file;
  TestArtifact a{{server.Url("/a.zip")}, static_cast<int64_t>(data.size()), Sha256Hex(data)};
  Policy policy;
  policy.ChunkSize = MiB;
  auto got = DownloadArtifact(Context(), &fetcher, &a, dir / "out/a.zip", policy, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(ReadFile(dir / "out/a.zip"), data);
  EXPECT_EQ(server.Log().size(), 5u);  // the probe and four ranges
}

}  // namespace
}  // namespace quorix::sdk
