// The download operation of the built sidecar against a real release
// server: progress read by the host while the transfer runs, interrupts,
// a sidecar killed mid-transfer, and plans that must not be trusted.
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "quorix/cmd/quorix-updater/sidecar_ops_fixture.h"
#include "quorix/internal/updater/plan_lock.h"
#include "quorix/sdk/part_meta.h"

namespace quorix::updater::ops_test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kRange = 4 * kMiB;  // the download policy's range size

std::string Pattern(int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<char>(i * 7 / 5);
  return out;
}

// The complete events in `out` after the Capabilities event.
std::vector<pb::UpdaterEvent> EventsSoFar(const std::string& out) {
  std::vector<pb::UpdaterEvent> events;
  size_t at = 0;
  while (out.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + at);
    const size_t size = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
    if (out.size() - at - 4 < size) break;
    pb::UpdaterEvent event;
    event.ParseFromString(out.substr(at + 4, size));
    if (!event.has_capabilities()) events.push_back(std::move(event));
    at += 4 + size;
  }
  return events;
}

size_t ProgressCount(const std::vector<pb::UpdaterEvent>& events) {
  size_t n = 0;
  for (const auto& e : events) n += e.has_progress() ? 1 : 0;
  return n;
}

class SidecarDownload : public SidecarOps {
 protected:
  // Publishes an update whose artifact `name` holds `bytes`, checks, and
  // returns the stored plan's id.
  std::string PlanUpdate(const std::string& name, const std::string& bytes) {
    wux::Index index = NewIndex(3);
    AddVersion(index, kCurrent, 0, {"cur.zip", "cur"});
    AddVersion(index, kCurrent + 100, 0, {name, bytes});
    Publish("/index.pb", index);
    const pb::CheckResult result = Check(true);
    EXPECT_TRUE(result.has_update_available()) << result.DebugString();
    return result.update_available().plan_id();
  }

  std::string ArtifactPath() const { return "/files/" + std::to_string(kCurrent + 100); }

  std::string Staging(const std::string& plan_id) const {
    return DataDir() + "/staging/" + plan_id;
  }

  // Range requests of the artifact other than the probe.
  std::set<std::string> RangesServed() const {
    std::set<std::string> out;
    for (const auto& r : Requests(ArtifactPath())) {
      if (r.range != "bytes=0-0") out.insert(r.range);
    }
    return out;
  }

  static pb::Error FailureOf(const Answer& answer) {
    EXPECT_TRUE(answer.last().download().has_failed()) << answer.last().DebugString();
    return answer.last().download().failed().error();
  }

  // Serves the first `served` requests of the artifact and holds the rest
  // until Release().
  void HoldAfter(int64_t served) {
    server_.Update(ArtifactPath(), [served](Resource& r) { r.hold_after = served; });
  }
  void StopHolding() {
    server_.Update(ArtifactPath(), [](Resource& r) { r.hold_after = -1; });
    server_.Release();
  }
};

TEST_F(SidecarDownload, DownloadsThePlanIntoItsStagingDirectory) {
  const std::string bytes = Pattern(5 * kRange - 1000);
  const std::string id = PlanUpdate("sub/zub-1.2.0.pkg", bytes);
  server_.ClearLog();

  const Answer answer = Run(DownloadRequest(id));
  ASSERT_TRUE(answer.last().download().has_downloaded()) << answer.last().DebugString();
  EXPECT_EQ(answer.last().download().downloaded().plan_id(), id);
  EXPECT_EQ(answer.last().download().downloaded().bytes(), static_cast<int64_t>(bytes.size()));
  // One progress event per finished range, the last at the full size.
  ASSERT_EQ(ProgressCount(answer.events), 5u);
  ASSERT_EQ(answer.events.size(), 6u);
  int64_t previous = 0;
  for (size_t i = 0; i < 5; ++i) {
    const pb::Progress& p = answer.events[i].progress();
    EXPECT_GT(p.bytes_received(), previous);
    EXPECT_EQ(p.bytes_total(), static_cast<int64_t>(bytes.size()));
    previous = p.bytes_received();
  }
  EXPECT_EQ(previous, static_cast<int64_t>(bytes.size()));

  // The file lands under the last segment of its name.
  const std::string file = Staging(id) + "/zub-1.2.0.pkg";
  EXPECT_EQ(ReadFile(file), bytes);
  EXPECT_FALSE(fs::exists(Staging(id) + "/sub"));
  EXPECT_FALSE(fs::exists(file + ".part"));
  EXPECT_FALSE(fs::exists(file + ".part.meta"));
  const pb::UpdatePlan plan = Plan(id);
  EXPECT_TRUE(plan.files(0).downloaded());
  EXPECT_EQ(plan.files(0).local_path(), file);
  EXPECT_TRUE(verifyPlan(PlanKey(), plan));

  // Again: the verified file is in place, nothing is transferred, the plan
  // is resealed.
  server_.ClearLog();
  const Answer again = Run(DownloadRequest(id));
  ASSERT_TRUE(again.last().download().has_downloaded()) << again.last().DebugString();
  EXPECT_EQ(again.last().download().downloaded().bytes(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(Requests(ArtifactPath()).empty());
  EXPECT_TRUE(verifyPlan(PlanKey(), Plan(id)));
}

TEST_F(SidecarDownload, ProgressReachesTheHostWhileTheTransferRuns) {
  const std::string bytes = Pattern(5 * kRange);
  const std::string id = PlanUpdate("zub.pkg", bytes);
  // The probe and two ranges are served; the other ranges wait until the
  // host has read progress. A sidecar that held its events back would wait
  // here until the test gives up.
  HoldAfter(3);
  bool released = false;
  SpawnOptions opts;
  opts.on_output = [&](pid_t, const std::string& out) {
    if (!released && ProgressCount(EventsSoFar(out)) == 2) {
      released = true;
      StopHolding();
    }
  };
  const Answer answer = Run(DownloadRequest(id), opts);
  EXPECT_TRUE(released);
  ASSERT_TRUE(answer.last().download().has_downloaded()) << answer.last().DebugString();
  EXPECT_EQ(ProgressCount(answer.events), 5u);
}

TEST_F(SidecarDownload, FirstInterruptCancelsTheTransfer) {
  const std::string id = PlanUpdate("zub.pkg", Pattern(5 * kRange));
  HoldAfter(3);
  int interrupts = 0;
  SpawnOptions opts;
  opts.on_output = [&](pid_t pid, const std::string& out) {
    if (interrupts == 0 && ProgressCount(EventsSoFar(out)) == 2) {
      kill(pid, SIGINT);
      kill(pid, SIGINT);  // a second one changes nothing
      interrupts = 2;
    }
  };
  const Answer answer = Run(DownloadRequest(id), opts);
  EXPECT_EQ(interrupts, 2);
  const pb::Error error = FailureOf(answer);
  EXPECT_EQ(error.code(), pb::ERROR_CODE_NETWORK);
  EXPECT_TRUE(error.retryable());
  EXPECT_EQ(error.message(), "context canceled");
  EXPECT_FALSE(Plan(id).files(0).downloaded());
  StopHolding();
}

TEST_F(SidecarDownload, ResumesAfterTheSidecarWasKilled) {
  const std::string bytes = Pattern(5 * kRange);
  const std::string id = PlanUpdate("zub.pkg", bytes);
  HoldAfter(3);
  SpawnOptions opts;
  opts.on_output = [&](pid_t pid, const std::string& out) {
    if (ProgressCount(EventsSoFar(out)) == 2) kill(pid, SIGKILL);
  };
  const Outcome killed = zub::sidecar_process::Run(
      QUORIX_UPDATER_PATH, {}, zub::sidecar_process::Frame(DownloadRequest(id)), opts);
  ASSERT_EQ(killed.signal, SIGKILL);
  StopHolding();
  server_.ClearLog();
  const Answer answer = Run(DownloadRequest(id));
  ASSERT_TRUE(answer.last().download().has_downloaded()) << answer.last().DebugString();
  EXPECT_EQ(ReadFile(Staging(id) + "/zub.pkg"), bytes);
  EXPECT_EQ(RangesServed().size(), 3u) << "the two finished ranges are not fetched again";
  EXPECT_TRUE(Plan(id).files(0).downloaded());
}

// Puts the requests of two downloads of one plan, the first and the second
// process, in the order that once left the plan marked on a half-filled
// file: the first's request of the last range is cut off just as the second
// asks for the same range from the first's ".part" file; the second gets its
// range whole only once the first has started over on a new ".part" file;
// and the first's new attempt waits until the second has ended. Every wait
// also ends when the second has ended, or after a long while.
struct TwoProcessOrder {
  std::mutex mu;
  std::condition_variable cv;
  std::string last_range;
  int last_range_asked = 0;
  bool cut = false;
  int asked_after_cut = 0;
  bool first_has_two_ranges = false;
  bool second_ended = false;

  void Before(const zub::release_server::LoggedRequest& request, Resource& answer) {
    if (request.range == "bytes=0-0") return;
    std::unique_lock lock(mu);
    const auto wait = [&](auto until) { cv.wait_for(lock, std::chrono::seconds(30), until); };
    if (cut) {
      ++asked_after_cut;
      cv.notify_all();
      wait([&] { return second_ended; });
      return;
    }
    if (request.range != last_range) return;
    const int nth = ++last_range_asked;
    cv.notify_all();
    if (nth == 1) {
      wait([&] { return last_range_asked >= 2 || second_ended; });
      answer.truncate_after = 1000;
      cut = true;
      cv.notify_all();
    } else {
      wait([&] { return asked_after_cut > 0 || second_ended; });
    }
  }

  void Set(bool TwoProcessOrder::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

TEST_F(SidecarDownload, TwoDownloadsOfOnePlanAtOnceWithACutOffRange) {
  const std::string bytes = Pattern(3 * kRange - 1000);
  const std::string sha = sha256::Hex(bytes);
  const std::string id = PlanUpdate("payload.zip", bytes);
  const std::string file = Staging(id) + "/payload.zip";
  auto order = std::make_shared<TwoProcessOrder>();
  order->last_range =
      "bytes=" + std::to_string(2 * kRange) + "-" + std::to_string(bytes.size() - 1);
  server_.Update(ArtifactPath(), [order](Resource& r) {
    r.before_answer = [order](const auto& request, Resource& answer) {
      order->Before(request, answer);
    };
  });

  // Each process, the moment it answers "downloaded", finds the verified
  // payload in place, and the other one is then killed.
  std::mutex mu;
  pid_t pids[2] = {0, 0};
  bool running[2] = {false, false};
  std::vector<std::string> downloaded_on_a_wrong_file;
  int downloaded = 0;
  Outcome outcomes[2];
  const auto run = [&](int me) {
    SpawnOptions opts;
    opts.limit = std::chrono::seconds(90);
    opts.before_input = [&, me](pid_t pid) {
      std::lock_guard lock(mu);
      pids[me] = pid;
      running[me] = true;
    };
    bool answered = false;
    opts.on_output = [&, me](pid_t, const std::string& out) {
      const auto events = EventsSoFar(out);
      if (me == 0 && ProgressCount(events) >= 2) order->Set(&TwoProcessOrder::first_has_two_ranges);
      if (answered || events.empty() || !events.back().download().has_downloaded()) return;
      answered = true;
      const bool verified = sha256::Hex(ReadFile(file)) == sha;
      std::lock_guard lock(mu);
      ++downloaded;
      if (!verified) downloaded_on_a_wrong_file.push_back(me == 0 ? "first" : "second");
      if (running[1 - me]) kill(pids[1 - me], SIGKILL);
    };
    outcomes[me] = zub::sidecar_process::Run(
        QUORIX_UPDATER_PATH, {}, zub::sidecar_process::Frame(DownloadRequest(id)), opts);
    std::lock_guard lock(mu);
    running[me] = false;
  };

  std::thread first(run, 0);
  {
    std::unique_lock lock(order->mu);
    order->cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return order->first_has_two_ranges && order->last_range_asked > 0; });
  }
  std::thread second([&] {
    run(1);
    order->Set(&TwoProcessOrder::second_ended);
  });
  second.join();
  first.join();
  order->Set(&TwoProcessOrder::second_ended);  // no request waits any more

  EXPECT_TRUE(downloaded_on_a_wrong_file.empty())
      << "\"downloaded\" from the " << downloaded_on_a_wrong_file[0]
      << " process with a payload that does not verify";
  EXPECT_GE(downloaded, 1);
  const pb::UpdatePlan plan = Plan(id);
  if (plan.files(0).downloaded()) {
    EXPECT_EQ(sha256::Hex(ReadFile(plan.files(0).local_path())), sha)
        << "the plan is marked on a wrong file";
  }
  // The one that did not download was turned away without touching the
  // other's files.
  for (const Outcome& outcome : outcomes) {
    std::vector<pb::UpdaterEvent> events;
    std::string error;
    if (outcome.signal != 0 || !zub::sidecar_process::DecodeEvents(outcome.out, &events, &error) ||
        events.empty() || !events.back().download().has_failed()) {
      continue;
    }
    const pb::Error& refused = events.back().download().failed().error();
    EXPECT_EQ(refused.code(), pb::ERROR_CODE_OCCUPIED) << refused.DebugString();
    EXPECT_TRUE(refused.retryable());
    EXPECT_EQ(refused.message(), "a download of this plan is already running");
  }
}

TEST_F(SidecarDownload, ACrawlingRangeEndsTheRequest) {
  // One range comes at 8 bytes a second, all others at full speed. Under
  // the speed floor (its window cut to 2 s for the test) each attempt fails
  // on that range and starts over; after the third the request answers.
  const std::string bytes = Pattern(5 * kRange);
  const std::string id = PlanUpdate("zub.pkg", bytes);
  server_.Update(ArtifactPath(), [](Resource& r) {
    r.trickle_bytes_per_second = 8;
    r.trickle_from = 2 * kRange;
  });
  SpawnOptions opts;
  opts.env = {"ZUB_TEST_AUTOMATION=1", "QUORIX_TEST_SLOW_WINDOW_MS=2000"};
  opts.limit = std::chrono::seconds(60);  // a watchdog; the request ends in about 8 s
  const Answer answer = Run(DownloadRequest(id), opts);
  const pb::Error error = FailureOf(answer);
  EXPECT_EQ(error.code(), pb::ERROR_CODE_NETWORK);
  EXPECT_TRUE(error.retryable());
  EXPECT_NE(error.message().find("transfer too slow: under 1024 bytes/s for 2s"), std::string::npos)
      << error.message();
  const std::string crawling =
      "bytes=" + std::to_string(2 * kRange) + "-" + std::to_string(3 * kRange - 1);
  size_t asked = 0;
  for (const auto& r : Requests(ArtifactPath())) asked += r.range == crawling ? 1 : 0;
  EXPECT_EQ(asked, 3u) << "once per attempt";
  EXPECT_FALSE(Plan(id).files(0).downloaded());
  EXPECT_FALSE(fs::exists(Staging(id) + "/zub.pkg"));
  EXPECT_FALSE(fs::exists(Staging(id) + "/zub.pkg.part"));
  EXPECT_FALSE(fs::exists(Staging(id) + "/zub.pkg.part.meta"));
}

TEST_F(SidecarDownload, MadeUpFinishedRangesKeepProgressWithinTheTotal) {
  // A side file that names this download and vouches for its first range
  // (whose bytes are there), with a flipped digit, made-up pairs and repeats
  // around it.
  const std::string bytes = Pattern(3 * kRange - 1000);
  const std::string id = PlanUpdate("zub.pkg", bytes);
  const std::string file = Staging(id) + "/zub.pkg";
  fs::create_directories(Staging(id));
  WriteFile(file + ".part", bytes.substr(0, kRange));
  const int64_t size = static_cast<int64_t>(bytes.size());
  sdk::internal::writePartMeta(file + ".part.meta", {Url(ArtifactPath()),
                                                     size,
                                                     sha256::Hex(bytes),
                                                     {{0, kRange - 1},
                                                      {0, kRange - 1},
                                                      {0, kRange - 2},
                                                      {kRange, 2 * kRange},
                                                      {1, 2},
                                                      {3 * kRange, 4 * kRange - 1},
                                                      {-kRange, -1},
                                                      {0, kRange - 1},
                                                      {0, 900 * kRange}}});
  server_.ClearLog();
  const Answer answer = Run(DownloadRequest(id));
  ASSERT_TRUE(answer.last().download().has_downloaded()) << answer.last().DebugString();
  EXPECT_EQ(ReadFile(file), bytes);
  ASSERT_EQ(ProgressCount(answer.events), 2u);
  for (const auto& event : answer.events) {
    if (!event.has_progress()) continue;
    EXPECT_EQ(event.progress().bytes_total(), size);
    EXPECT_LE(event.progress().bytes_received(), size);
  }
  EXPECT_EQ(answer.events[1].progress().bytes_received(), size);
  EXPECT_EQ(RangesServed().size(), 2u) << "only the first range was taken from the side file";
}

TEST_F(SidecarDownload, ARunningDownloadKeepsAnApplyAwayFromItsPlan) {
  // A plan downloaded once whose payload was damaged since (same size) is
  // fetched again. While that download runs, an apply of the plan is turned
  // away, retryable, instead of reading the payload being rewritten.
  const std::string bytes = Pattern(3 * kRange);
  const std::string id = PlanUpdate("payload.zip", bytes);
  ASSERT_TRUE(Run(DownloadRequest(id)).last().download().has_downloaded());
  const std::string file = Staging(id) + "/payload.zip";
  std::string damaged = bytes;
  damaged[10] ^= 1;
  WriteFile(file, damaged);

  // Every request of the artifact from now on waits, so the download is
  // still running, its plan's lock taken, while apply and cleanup ask.
  const size_t asked_before = Requests(ArtifactPath()).size();
  HoldAfter(static_cast<int64_t>(asked_before));
  Answer download;
  std::thread running([&] { download = Run(DownloadRequest(id)); });
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    held = Requests(ArtifactPath()).size() > asked_before;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held);

  pb::UpdaterRequest apply = Request();
  apply.mutable_apply()->set_plan_id(id);
  pb::InstallSpec* install = apply.mutable_runtime()->mutable_install();
  install->set_install_root(dir_ / "root");
  install->set_placement(pb::PLACEMENT_IN_PLACE);
  install->set_executable_relpath("zub-console");
  const Answer refused = Run(apply);
  ASSERT_TRUE(refused.last().apply().has_failed()) << refused.last().DebugString();
  EXPECT_EQ(refused.last().apply().failed().error().code(), pb::ERROR_CODE_OCCUPIED);
  EXPECT_TRUE(refused.last().apply().failed().error().retryable());
  EXPECT_EQ(refused.last().apply().failed().error().message(), kPlanBusyText);

  StopHolding();
  running.join();
  ASSERT_TRUE(download.last().download().has_downloaded()) << download.last().DebugString();
  EXPECT_EQ(ReadFile(file), bytes);
}

TEST_F(SidecarDownload, PlansThatAreNotTrusted) {
  const std::string id = PlanUpdate("zub.pkg", "payload");
  const std::string sealed = ReadFile(PlanPath(id));
  const auto reseal = [&](auto change) {
    pb::UpdatePlan plan = Plan(id);
    change(plan);
    StoreSealed(plan);
  };
  const int64_t now = NowSeconds();

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string plan_id;
    pb::ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no plan id", nullptr, "", pb::ERROR_CODE_PLAN_UNKNOWN, "planId required"},
      {"missing plan", nullptr, "plan-0000000000000000", pb::ERROR_CODE_PLAN_UNKNOWN,
       "unknown planId"},
      {"id that is a path", nullptr, "../plans/" + id, pb::ERROR_CODE_PLAN_UNKNOWN,
       "unknown planId"},
      {"edited plan",
       [&] {
         pb::UpdatePlan plan = Plan(id);
         plan.mutable_files(0)->set_urls(0, "http://127.0.0.1:1/evil");
         WriteFile(PlanPath(id), plan.SerializeAsString());
       },
       id, pb::ERROR_CODE_PLAN_TAMPERED, "plan hmac mismatch"},
      {"replaced key",
       [&] {
         WriteFile(PlanPath(id), sealed);
         WriteFile(DataDir() + "/plan.key", std::string(32, 'k'));
       },
       id, pb::ERROR_CODE_PLAN_TAMPERED, "plan hmac mismatch"},
      {"expired a second ago",
       [&] {
         reseal([&](pb::UpdatePlan& p) {
           p.mutable_created_at()->set_seconds(now - 86401);
           p.mutable_expires_at()->set_seconds(now - 1);
         });
       },
       id, pb::ERROR_CODE_PLAN_EXPIRED, "plan expired"},
      {"name that leaves the directory",
       [&] {
         reseal([&](pb::UpdatePlan& p) {
           p.clear_expires_at();
           p.mutable_files(0)->set_name("../zub.pkg");
         });
       },
       id, pb::ERROR_CODE_SELECTOR_NO_MATCH, "illegal path segment \"..\""},
      {"digest that does not match",
       [&] {
         reseal([&](pb::UpdatePlan& p) {
           p.mutable_files(0)->set_name("zub.pkg");
           p.mutable_files(0)->set_sha256_hex(std::string(64, '0'));
         });
       },
       id, pb::ERROR_CODE_NETWORK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare();
    const Answer answer = Run(DownloadRequest(c.plan_id));
    const pb::Error error = FailureOf(answer);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.retryable(), c.code == pb::ERROR_CODE_NETWORK);
    if (!c.message.empty()) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_TRUE(error.attempts().empty());
    EXPECT_FALSE(error.has_recovery());
    EXPECT_FALSE(Plan(id).files(0).downloaded());
  }

  // A plan from another data directory does not verify under this one's key.
  pb::UpdaterRequest elsewhere = DownloadRequest(id);
  elsewhere.mutable_runtime()->set_data_dir(dir_ / "other");
  fs::create_directories(dir_ / "other/plans");
  WriteFile(dir_ / ("other/plans/" + id + ".pb"), sealed);
  EXPECT_EQ(FailureOf(Run(elsewhere)).message(), "plan hmac mismatch");
}

TEST_F(SidecarDownload, AFailedFileLeavesThePlanUnmarked) {
  const std::string first = Pattern(kMiB);
  const std::string second = Pattern(kMiB + 1);
  Resource a;
  a.data = first;
  server_.Set("/files/a.pkg", a);
  Failing("/files/b.pkg", 404);
  pb::UpdatePlan plan;
  plan.set_plan_id("plan-two");
  for (const auto& [name, bytes] : {std::pair{"a.pkg", first}, std::pair{"b.pkg", second}}) {
    pb::PlannedFile* file = plan.add_files();
    file->set_name(name);
    file->set_size(static_cast<int64_t>(bytes.size()));
    file->set_sha256_hex(sha256::Hex(bytes));
    file->add_urls(Url(std::string("/files/") + name));
  }
  StoreSealed(plan);
  const std::string stored = ReadFile(PlanPath("plan-two"));

  const pb::Error error = FailureOf(Run(DownloadRequest("plan-two")));
  EXPECT_EQ(error.code(), pb::ERROR_CODE_NETWORK);
  EXPECT_TRUE(error.retryable());
  EXPECT_NE(error.message().find("404"), std::string::npos) << error.message();
  EXPECT_EQ(ReadFile(PlanPath("plan-two")), stored);
  EXPECT_EQ(ReadFile(DataDir() + "/staging/plan-two/a.pkg"), first);

  Resource b;
  b.data = second;
  server_.Set("/files/b.pkg", b);
  server_.ClearLog();
  const Answer answer = Run(DownloadRequest("plan-two"));
  ASSERT_TRUE(answer.last().download().has_downloaded()) << answer.last().DebugString();
  EXPECT_EQ(answer.last().download().downloaded().bytes(),
            static_cast<int64_t>(first.size() + second.size()));
  EXPECT_TRUE(Requests("/files/a.pkg").empty()) << "the first file was not transferred again";
  const pb::UpdatePlan marked = Plan("plan-two");
  EXPECT_TRUE(marked.files(0).downloaded() && marked.files(1).downloaded());
  EXPECT_TRUE(verifyPlan(PlanKey(), marked));
}

TEST_F(SidecarDownload, EmptyPlanAndUnwritableStaging) {
  pb::UpdatePlan plan;
  plan.set_plan_id("plan-empty");
  StoreSealed(plan);
  const Answer empty = Run(DownloadRequest("plan-empty"));
  ASSERT_TRUE(empty.last().download().has_downloaded()) << empty.last().DebugString();
  EXPECT_EQ(empty.last().download().downloaded().bytes(), 0);
  EXPECT_TRUE(fs::is_directory(DataDir() + "/staging/plan-empty"));

  fs::remove_all(DataDir() + "/staging");
  WriteFile(DataDir() + "/staging", "a file");
  const pb::Error error = FailureOf(Run(DownloadRequest("plan-empty")));
  EXPECT_EQ(error.code(), pb::ERROR_CODE_DISK);
  EXPECT_FALSE(error.retryable());
  EXPECT_NE(error.message().find(DataDir() + "/staging"), std::string::npos) << error.message();
}

}  // namespace
}  // namespace quorix::updater::ops_test
