/*
 * Runs handleApply on real plans and archives in a scratch directory and checks all it leaves
 * behind: the event, the stored session, the lock file and the summary. A test first lets ApplyBed
 * write and seal a plan, then builds a request from the plan's id, and passes it to Apply, which
 * swaps the worker's start for a hook and decodes the events. The refusal table spoils the request
 * or plan between those steps. The last test skips the handler and checks the summary's text
 * directly.
 */
#include "quorix/internal/updater/apply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/apply_test_support.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

// Serves both as the path in the request and as the payload's file name, so the two match unless a
// case changes one.
constexpr const char* kSidecar = "resources/updater/quorix-updater";

// Describes an install that is accepted as it stands, so a test changes just what it is about.
// Product, channel and data directory must equal those ApplyBed gave its store and plan, since the
// handler derives its own store triple from the request.
pb::UpdaterRequest ApplyRequest(const ApplyBed& bed, const std::string& plan_id,
                                pb::Placement placement = pb::PLACEMENT_IN_PLACE) {
  pb::UpdaterRequest r;
  r.mutable_profile()->set_product("Zub Console");
  auto* runtime = r.mutable_runtime();
  runtime->set_channel("stable");
  runtime->set_data_dir(bed.data_dir);
  auto* install = runtime->mutable_install();
  install->set_placement(placement);
  install->set_install_root(bed.root);
  install->set_executable_relpath("bin/zub-console");
  install->set_sidecar_relpath(kSidecar);
  // Set so that the install-only test can see the session turn it off.
  install->set_relaunch(true);
  r.mutable_apply()->set_plan_id(plan_id);
  return r;
}

struct Outcome {
  std::vector<pb::UpdaterEvent> events;
  std::vector<std::string> launched;  // the worker hook's arguments
};

// Launch errors are handed in by the caller; the default is no error, which stands for a worker
// that started.
Outcome Apply(const pb::UpdaterRequest& request, Error launch_error = {}) {
  Outcome out;
  out.events = EventsOf([&](Engine& engine) {
    engine.LaunchWorker = [&](const std::string& data_dir, const std::string& session,
                              const std::string& staged) {
      // Recorded before the error is returned, so an empty list proves that the hook was not
      // called at all.
      out.launched = {data_dir, session, staged};
      return launch_error;
    };
    // The operation is passed as a null pointer when the request has none, which is what the "no
    // operation" row relies on.
    return handleApply(engine, Context(), request, request.has_apply() ? &request.apply() : nullptr,
                       storeTriple(request));
  });
  return out;
}

fx::PayloadBuilder Payload() {
  fx::PayloadBuilder p;
  p.File("bin/zub-console", "program").File("lib/a.txt", "a");
  return p;
}

// Each row breaks one thing in an otherwise good request and expects the matching refusal. A row
// that edits the plan seals it again when a later check is the one under test; without a new seal
// the request would stop at the hmac.
TEST(ApplyRequest, RefusalsInOrder) {
  struct Case {
    const char* name;
    // Gets the bed, the stored plan and the finished request, and may change any of them or the
    // files on disk before the handler runs.
    std::function<void(ApplyBed&, pb::UpdatePlan&, pb::UpdaterRequest&)> spoil;
    pb::ErrorCode code;
    std::string message;
    bool prefix = false;
  };
  LiveProcess holder;
  const Case cases[] = {
      {"no operation", [](auto&, auto&, auto& r) { r.clear_apply(); }, pb::ERROR_CODE_PLAN_UNKNOWN,
       "planId required"},
      {"empty plan id", [](auto&, auto&, auto& r) { r.mutable_apply()->clear_plan_id(); },
       pb::ERROR_CODE_PLAN_UNKNOWN, "planId required"},
      {"unknown plan", [](auto&, auto&, auto& r) { r.mutable_apply()->set_plan_id("plan-0"); },
       pb::ERROR_CODE_PLAN_UNKNOWN, "unknown planId"},
      {"plan id that is a path",
       [](auto&, auto& p, auto& r) { r.mutable_apply()->set_plan_id("../plans/" + p.plan_id()); },
       pb::ERROR_CODE_PLAN_UNKNOWN, "unknown planId"},
      {"edited plan",
       [](auto& b, auto& p, auto&) {
         // Saved without a new seal: the code goes from 2 to 3 while the hmac still covers 2.
         p.set_code(p.code() + 1);
         ASSERT_FALSE(b.store.savePlan(p));
       },
       pb::ERROR_CODE_PLAN_TAMPERED, "plan hmac mismatch"},
      {"expired plan",
       [](auto& b, auto& p, auto&) {
         p.mutable_expires_at()->set_seconds(Now().seconds() - 1);
         b.Seal(p);
       },
       pb::ERROR_CODE_PLAN_EXPIRED, "plan expired"},
      {"not downloaded",
       [](auto& b, auto& p, auto&) {
         p.mutable_files(0)->set_downloaded(false);
         b.Seal(p);
       },
       pb::ERROR_CODE_PLAN_NOT_DOWNLOADED, "download the plan before apply"},
      {"downloaded file grew",
       [](auto&, auto& p, auto&) {
         // The plan keeps the old size, so one extra byte is enough for the mismatch.
         fx::WriteBytes(p.files(0).local_path(), Slurp(p.files(0).local_path()) + "x");
       },
       pb::ERROR_CODE_PLAN_TAMPERED, "downloaded file size mismatch"},
      {"downloaded file gone",
       [](auto&, auto& p, auto&) { ::unlink(p.files(0).local_path().c_str()); },
       pb::ERROR_CODE_PLAN_TAMPERED, "downloaded file size mismatch"},
      {"full installer",
       [](auto& b, auto& p, auto&) {
         p.mutable_files(0)->set_kind("installer");
         b.Seal(p);
       },
       pb::ERROR_CODE_LAYOUT_UNSUPPORTED, "artifact requires the full installation flow"},
      {"no files",
       [](auto& b, auto& p, auto&) {
         // A plan without files gets the same answer as one whose file is an installer.
         p.clear_files();
         b.Seal(p);
       },
       pb::ERROR_CODE_LAYOUT_UNSUPPORTED, "artifact requires the full installation flow"},
      {"no install description",
       [](auto&, auto&, auto& r) { r.mutable_runtime()->clear_install(); },
       pb::ERROR_CODE_LAYOUT_UNSUPPORTED, "install spec required"},
      {"empty install root",
       [](auto&, auto&, auto& r) { r.mutable_runtime()->mutable_install()->clear_install_root(); },
       pb::ERROR_CODE_PROFILE_INVALID, "installRoot required"},
      {"install root below a file",
       [](auto& b, auto&, auto& r) {
         // A regular file as the parent makes creating the root fail for every user, which
         // permission bits would not do for root.
         Put(b.scratch / "file", "x");
         r.mutable_runtime()->mutable_install()->set_install_root(b.scratch / "file/root");
       },
       pb::ERROR_CODE_PERMISSION_DENIED, "mkdir ", true},
      {"another apply holds the lock",
       [&](auto& b, auto&, auto&) {
         // The bed only names the install root; Put creates it along with the lock.
         Put(b.InRoot(".quorix-apply.lock"),
             "{\"sessionId\":\"s\",\"pid\":" + std::to_string(holder.pid()) + "}\n");
       },
       pb::ERROR_CODE_OCCUPIED, "apply already running (pid " + std::to_string(holder.pid()) + ")"},
      {"payload refused",
       [](auto&, auto& p, auto&) {
         // The same number of bytes with other content gets past the size check, so the refusal
         // comes from opening the payload.
         fx::WriteBytes(p.files(0).local_path(),
                        std::string(Slurp(p.files(0).local_path()).size(), 'z'));
       },
       pb::ERROR_CODE_PLAN_TAMPERED, "open payload: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyBed bed;
    auto plan = bed.Plan(Payload(), 2, "2.0.0");
    auto request = ApplyRequest(bed, plan.plan_id());
    c.spoil(bed, plan, request);
    // Read after spoil, because one row writes a lock itself. A missing file reads as empty text,
    // so in the other rows the comparison below shows that no lock with content stayed behind.
    const std::string lock_before =
        Exists(bed.InRoot(".quorix-apply.lock")) ? Slurp(bed.InRoot(".quorix-apply.lock")) : "";
    const Outcome out = Apply(request);
    ASSERT_EQ(out.events.size(), 1u);
    const pb::Error& e = out.events[0].apply().failed().error();
    EXPECT_EQ(e.code(), c.code);
    EXPECT_FALSE(e.retryable());
    if (c.prefix) {
      EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(out.launched.empty());
    // A refused request must store no session, or a later look at the latest one would find an
    // apply that never began.
    auto latest = bed.store.latestSession();
    EXPECT_FALSE(latest.ok() && latest->has_value());
    // The lock is as it was: released again, or the other holder's.
    const std::string lock_after =
        Exists(bed.InRoot(".quorix-apply.lock")) ? Slurp(bed.InRoot(".quorix-apply.lock")) : "";
    EXPECT_EQ(lock_after, lock_before);
  }
}

TEST(ApplyRequest, WhetherTheHostMustExit) {
  struct Case {
    const char* name;
    pb::Placement placement;
    bool ships_sidecar;
    bool ships_executable;
    std::string sidecar_relpath;
    bool want;
  };
  // The host must exit when the payload ships the configured sidecar, under either placement, or
  // ships the executable in place. In the library rows the executable alone does not count. The
  // unclean path shows that the sidecar's name is compared after cleaning, and an empty one
  // matches nothing even though the file is shipped.
  const Case cases[] = {
      {"sidecar, in place", pb::PLACEMENT_IN_PLACE, true, false, kSidecar, true},
      {"sidecar, library", pb::PLACEMENT_LIBRARY, true, false, kSidecar, true},
      {"sidecar named unclean", pb::PLACEMENT_LIBRARY, true, false,
       "./resources//updater/quorix-updater", true},
      {"executable, in place", pb::PLACEMENT_IN_PLACE, false, true, kSidecar, true},
      {"executable, library", pb::PLACEMENT_LIBRARY, false, true, kSidecar, false},
      {"library without a sidecar path", pb::PLACEMENT_LIBRARY, true, true, "", false},
      {"neither", pb::PLACEMENT_IN_PLACE, false, false, kSidecar, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyBed bed;
    fx::PayloadBuilder payload;
    // Always present, so that the "neither" row still has a payload with a file in it.
    payload.File("lib/a.txt", "a");
    if (c.ships_sidecar) payload.File(kSidecar, "sidecar");
    if (c.ships_executable) payload.File("bin/zub-console", "program");
    const auto plan = bed.Plan(payload, 2, "2.0.0");
    auto request = ApplyRequest(bed, plan.plan_id(), c.placement);
    request.mutable_runtime()->mutable_install()->set_sidecar_relpath(c.sidecar_relpath);
    const Outcome out = Apply(request);
    ASSERT_EQ(out.events.size(), 1u);
    ASSERT_TRUE(out.events[0].apply().has_accepted());
    EXPECT_EQ(out.events[0].apply().accepted().requires_host_exit(), c.want);
  }
}

TEST(ApplyRequest, AcceptedRecordsTheSessionAndKeepsTheLock) {
  ApplyBed bed;
  const auto plan = bed.Plan(Payload(), 1014000, "1.14.0");
  auto request = ApplyRequest(bed, plan.plan_id(), pb::PLACEMENT_LIBRARY);
  auto* install = request.mutable_runtime()->mutable_install();
  install->add_preserve("data/");
  install->mutable_library()->set_retain(3);
  install->mutable_library()->add_reserved_codes(5);
  request.mutable_apply()->set_install_only(true);

  const Outcome out = Apply(request);
  ASSERT_EQ(out.events.size(), 1u);
  const auto& accepted = out.events[0].apply().accepted();
  EXPECT_TRUE(accepted.session_id().starts_with("sess-"));
  // That is 5 characters for "sess-" and 16 for the rest of the id.
  EXPECT_EQ(accepted.session_id().size(), 21u);
  EXPECT_EQ(accepted.plan_id(), plan.plan_id());
  EXPECT_FALSE(accepted.requires_host_exit());
  const std::string staged = bed.data_dir + "/staging/" + plan.plan_id();
  EXPECT_EQ(out.launched, (std::vector<std::string>{bed.data_dir, accepted.session_id(), staged}));

  auto session = bed.store.loadSession(accepted.session_id());
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->phase(), pb::SESSION_PHASE_WAITING_FOR_EXIT);
  EXPECT_EQ(session->plan_id(), plan.plan_id());
  // The session records the parent of the process that handles the request, while the lock checked
  // below records the handling process itself. Mixing up the two ids would make the wait or the
  // lock refer to the wrong process.
  EXPECT_EQ(session->pid(), ::getppid());
  EXPECT_EQ(session->install_root(), bed.root);
  EXPECT_EQ(session->staged_root(), staged);
  EXPECT_EQ(session->target_code(), 1014000);
  EXPECT_EQ(session->target_version(), "1.14.0");
  EXPECT_EQ(session->placement(), pb::PLACEMENT_LIBRARY);
  EXPECT_EQ(session->executable_relpath(), "bin/zub-console");
  EXPECT_EQ(session->sidecar_relpath(), kSidecar);
  EXPECT_EQ(session->preserve_size(), 1);
  EXPECT_EQ(session->library().retain(), 3);
  EXPECT_TRUE(session->install_only());
  EXPECT_FALSE(session->relaunch());  // install-only never relaunches
  EXPECT_FALSE(session->has_error());
  // No heartbeat has followed yet, so both times start out equal.
  EXPECT_EQ(session->started_at().seconds(), session->heartbeat_at().seconds());

  // The lock stays for the worker; the summary lies in the install root
  // under library placement.
  EXPECT_EQ(Slurp(bed.InRoot(".quorix-apply.lock")),
            "{\"sessionId\":\"" + accepted.session_id() +
                "\",\"pid\":" + std::to_string(::getpid()) + "}\n");
  EXPECT_TRUE(Exists(bed.InRoot("update_apply.json")));
  EXPECT_FALSE(Exists(bed.data_dir + "/update_apply.json"));
  // The check that the root can be written must not leave its probe file in the install.
  EXPECT_FALSE(Exists(bed.InRoot(".quorix-write-probe")));
}

TEST(ApplyRequest, WorkerThatCannotStart) {
  ApplyBed bed;
  const auto plan = bed.Plan(Payload(), 2, "2.0.0");
  // The request itself is good, so the handler gets as far as the hook and fails there.
  const Outcome out = Apply(ApplyRequest(bed, plan.plan_id()), Error::New("no such program"));
  ASSERT_EQ(out.events.size(), 1u);
  const pb::Error& e = out.events[0].apply().failed().error();
  EXPECT_EQ(e.code(), pb::ERROR_CODE_DISK);
  EXPECT_FALSE(e.retryable());
  // The event puts a prefix before the launch error, while the session checked below keeps the
  // bare text. The retryable flags differ as well: false in the event, true in the session.
  EXPECT_EQ(e.message(), "failed to start apply worker: no such program");

  auto latest = bed.store.latestSession();
  // Unlike a refusal, this failure leaves a session behind, marked as needing attention.
  ASSERT_TRUE(latest.ok() && latest->has_value());
  const auto& session = **latest;
  EXPECT_EQ(session.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_EQ(session.error().code(), pb::ERROR_CODE_DISK);
  EXPECT_TRUE(session.error().retryable());
  EXPECT_EQ(session.error().message(), "no such program");
  // No worker runs that could release the lock later, so the handler has to do it.
  EXPECT_FALSE(Exists(bed.InRoot(".quorix-apply.lock")));
  // In place, the summary lies in the data directory and not in the install root.
  const std::string summary = Slurp(bed.data_dir + "/update_apply.json");
  EXPECT_NE(summary.find("\"needsAttention\": true"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"state\": \"failed\""), std::string::npos) << summary;
}

TEST(ApplyRequest, SessionSummaryText) {
  zub::scratch::ScratchDir dir;
  pb::ApplySessionRecord r;
  r.set_install_root("/Applications/Zub Console");
  r.set_pid(4321);
  r.set_staged_root("/data/staging/plan-1");
  r.mutable_started_at()->set_seconds(1765000000);
  // Trailing zeros of the fraction are dropped, so 120000000 nanoseconds print as ".12". The
  // heartbeat has no nanoseconds and prints no fraction; its 61 seconds more turn 05:46:40 into
  // 05:47:41.
  r.mutable_started_at()->set_nanos(120000000);
  r.mutable_heartbeat_at()->set_seconds(1765000061);
  r.set_target_code(1014000);
  r.set_target_version("1.14<beta>&");
  struct Case {
    pb::SessionPhase phase;
    const char* state;
    bool attention;
  };
  // Phases that are still under way read as running. A rollback counts as failed but asks for no
  // attention; in this table only the last phase does.
  const Case cases[] = {{pb::SESSION_PHASE_WAITING_FOR_EXIT, "running", false},
                        {pb::SESSION_PHASE_RELAUNCHING, "running", false},
                        {pb::SESSION_PHASE_COMPLETED, "succeeded", false},
                        {pb::SESSION_PHASE_ROLLED_BACK, "failed", false},
                        {pb::SESSION_PHASE_NEEDS_ATTENTION, "failed", true}};
  for (const auto& c : cases) {
    r.set_phase(c.phase);
    ASSERT_FALSE(writeLegacyJSONSession(dir.path(), r));
    // The whole text is compared, so the alphabetical key order, the two-space indent and the
    // final newline are fixed too. All rows write to the same directory, so each pass must replace
    // the file of the one before.
    EXPECT_EQ(Slurp(dir / "update_apply.json"),
              std::string("{\n  \"installDir\": \"/Applications/Zub Console\",\n") +
                  "  \"needsAttention\": " + (c.attention ? "true" : "false") + ",\n" +
                  "  \"pid\": 4321,\n  \"stagedRoot\": \"/data/staging/plan-1\",\n" +
                  "  \"startedAt\": \"2025-12-06T05:46:40.12Z\",\n  \"state\": \"" + c.state +
                  "\",\n  \"targetCode\": 1014000,\n" +
                  "  \"targetVersion\": \"1.14\\u003cbeta\\u003e\\u0026\",\n" +
                  "  \"updatedAt\": \"2025-12-06T05:47:41Z\"\n}\n");
  }
}

}  // namespace
}  // namespace quorix::updater
