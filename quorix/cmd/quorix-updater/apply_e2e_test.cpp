// The apply as the host runs it: the built quorix-updater answers an apply
// request from a stand-in host (a shell that ran the request and then waits
// to be told to exit), its detached worker waits for that host to exit,
// applies a payload built at test time to a temporary install root, and
// relaunches the host's program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "quorix/cmd/quorix-updater/stand_in_host.h"
#include "quorix/internal/ipc/frame.h"
#include "quorix/internal/updater/apply_test_support.h"
#include "quorix/internal/updater/journal.h"
#include "quorix/internal/updater/recovery.h"
#include "testing/release_fixtures/signing.h"
#include "testing/release_server/release_server.h"
#include "testing/update_site/update_site.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT
using namespace e2e;      // NOLINT

// The host's way through one update: check, download, then apply from a
// host that stays until it is told to exit.
class UpdateFlow {
 public:
  // The bed is held by reference, so it must outlive the flow. The server starts before the site
  // is built on it. Failures here are EXPECT, since a fatal gtest assertion cannot be used in a
  // constructor.
  explicit UpdateFlow(ApplyBed& bed) : bed_(bed) {
    std::string error;
    EXPECT_TRUE(server_.Start({}, &error)) << error;
    site_ = std::make_unique<zub::update_site::UpdateSite>(server_);
  }

  // Publishes `payload` as the release after `current`.
  void Publish(int64_t current, const std::string& version, int64_t code,
               const fx::PayloadBuilder& payload) {
    // The version is part of the archive's name, so a second release in the same bed does not
    // overwrite the first one's file.
    const std::string archive = bed_.scratch / ("payload-" + version + ".zip");
    payload.Write(archive);
    site_->publish("stable", current,
                   {{version, code, "notes", "zub-" + version + ".zip", Slurp(archive)}});
  }

  // Builds on the bed's apply request with the operation cleared, so the caller picks the
  // operation. The profile is pointed at the update site instead of whatever the bed's request
  // names.
  pb::UpdaterRequest Request(int64_t current) const {
    pb::UpdaterRequest r = ApplyRequestFor(bed_, "");
    r.clear_apply();
    auto* profile = r.mutable_profile();
    profile->set_product(zub::update_site::kProduct);
    // Repeated fields append, so the lists are cleared first: the entry address and the primary
    // key must be the sole source and the sole trusted key of this request.
    profile->clear_index_urls();
    profile->add_entry_urls(site_->entry_url());
    profile->clear_trusted_keys();
    auto* key = profile->add_trusted_keys();
    key->set_key_id(fx::PrimaryKey().id());
    key->set_public_key(fx::PrimaryKey().public_key());
    auto* runtime = r.mutable_runtime();
    runtime->set_current_code(current);
    (*runtime->mutable_client_selectors())["os"] = "macos";
    (*runtime->mutable_client_selectors())["arch"] = "amd64";
    (*runtime->mutable_client_selectors())["component"] = "console";
    return r;
  }

  // Check and download; the plan id.
  std::string Fetch(int64_t current) {
    // Check and download are two separate runs of the sidecar, and the test carries just the plan
    // id from one to the other. The sidecar has to find the plan again by that id.
    auto check = Request(current);
    check.mutable_check()->set_force(true);
    const auto checked = Run(check);
    EXPECT_TRUE(checked.has_check() && checked.check().has_update_available())
        << checked.DebugString();
    // An unset message reads as its default in protobuf, so after a failed check this is an empty
    // id rather than a crash, and the later steps fail with their own output.
    const std::string plan_id = checked.check().update_available().plan_id();
    auto download = Request(current);
    download.mutable_download()->set_plan_id(plan_id);
    const auto downloaded = Run(download);
    EXPECT_TRUE(downloaded.download().has_downloaded()) << downloaded.DebugString();
    return plan_id;
  }

  pb::UpdaterRequest Apply(int64_t current, const std::string& plan_id) const {
    auto r = Request(current);
    r.mutable_apply()->set_plan_id(plan_id);
    return r;
  }

  // The latest session's phase as the status operation reports it.
  pb::SessionPhase StatusPhase() {
    // Each call starts a fresh process, so the phase it returns comes from what the worker has
    // recorded, not from memory shared with it.
    auto status = Request(0);
    status.mutable_status();
    return Run(status).status().active_session().phase();
  }

 private:
  // The answer event of one request run by a host that exits at once.
  pb::UpdaterEvent Run(const pb::UpdaterRequest& request) {
    zub::scratch::ScratchDir dir;
    StandInHost host(dir.path(), request);
    const auto events = host.Answer();
    host.Exit();
    EXPECT_GE(events.size(), 2u);  // capabilities, progress for a download, the answer
    // The answer is the last event. The empty case is handled because back() on an empty vector is
    // undefined, and the EXPECT above does not stop the function.
    return events.empty() ? pb::UpdaterEvent() : events.back();
  }

  ApplyBed& bed_;
  zub::release_server::ReleaseServer server_;
  // Declared after the server it refers to, so it is destroyed before it. It is a pointer because
  // it can be built only once the server has started.
  std::unique_ptr<zub::update_site::UpdateSite> site_;
};

// Two updates run in one bed, code 1 to 2 and then 2 to 3, because removing a file that a release
// dropped needs the record left by an earlier apply.
TEST(ApplyEndToEnd, UpdateWaitsForTheHostAppliesAndRelaunches) {
  ApplyBed bed;
  UpdateFlow flow(bed);
  Put(bed.InRoot("bin/zub-console"), HostProgram("v1"));
  Put(bed.InRoot("lib/old-only.txt"), "installed before any baseline");
  Put(bed.InRoot("data/user.db"), "the user's data");
  Put(bed.InRoot("quorix-updater"), "old sidecar");

  fx::PayloadBuilder v2;
  v2.File("bin/zub-console", HostProgram("v2"), 0755)
      .File("lib/common.txt", "common v2")
      .File("lib/dropped-later.txt", "only in v2")
      .File("data/user.db", "shipped data")
      .File(kSidecarRel, "new sidecar");
  // Entry 0 is bin/zub-console, the first file added. Its mode in the payload table must be
  // executable too, or the relaunch could not run it.
  v2.table().mutable_files(0)->set_mode(0755);
  // The pre-apply script holds the copy until the test has seen its phase.
  v2.Script("pre.sh", "echo pre > pre.txt\nwhile [ ! -e \"$1\" ]; do sleep 0.02; done\n");
  // This path reaches the script as $1. It lies in the scratch directory, so the signal file never
  // becomes part of the installed tree.
  v2.table().mutable_scripts(0)->add_args(bed.scratch / "go-copy");
  v2.Script("post.sh", "test -f lib/common.txt && echo post > post.txt\n",
            pb::SCRIPT_PHASE_POST_APPLY);
  flow.Publish(1, "2.0.0", 2, v2);
  const std::string plan2 = flow.Fetch(1);

  zub::scratch::ScratchDir host_dir;
  StandInHost host(host_dir.path(), flow.Apply(1, plan2));
  const auto answer = host.Apply();
  ASSERT_TRUE(answer.has_accepted()) << answer.DebugString();
  // This payload replaces both the host's program and the sidecar. The library files alone in the
  // killed-worker test below do not need the host to exit.
  EXPECT_TRUE(answer.accepted().requires_host_exit());
  const std::string session = answer.accepted().session_id();

  // The worker holds the lock under its own id and waits for the host,
  // recording a heartbeat as it goes.
  EXPECT_TRUE(Eventually([&] {
    // A free lock reads as 0, which must be ruled out before the kill: kill(0, 0) asks about the
    // test's own process group and would succeed. Signal 0 checks that a process exists without
    // disturbing it.
    const int holder = LockHolder(bed);
    return holder > 0 && holder != host.pid() && ::kill(holder, 0) == 0;
  }));
  // The record's pid is the host being waited for, while the lock names the worker. This copy also
  // keeps the start time for the heartbeat comparison below.
  const auto first = *bed.store.loadSession(session);
  EXPECT_EQ(first.pid(), host.pid());
  EXPECT_EQ(flow.StatusPhase(), pb::SESSION_PHASE_WAITING_FOR_EXIT);
  // The host's terminal closing or a Ctrl-C there does not stop the worker.
  const int worker = LockHolder(bed);
  ASSERT_EQ(::kill(worker, SIGHUP), 0);
  ASSERT_EQ(::kill(worker, SIGINT), 0);
  // Whole seconds are compared: with a start at 10.2, a heartbeat at 10.9 does not count but one
  // at 11.0 does. That the same session later completes shows the worker outlived both signals.
  EXPECT_TRUE(Eventually([&] {
    return bed.store.loadSession(session)->heartbeat_at().seconds() > first.started_at().seconds();
  }));
  // The host is still running, so its program must not have been touched yet.
  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), HostProgram("v1"));

  host.Exit();
  // The script writes pre.txt and then loops until go-copy exists, so the phase read next cannot
  // have moved on. Without that hold a quick copy could finish before the status request ran.
  EXPECT_TRUE(Eventually([&] { return Exists(bed.InRoot("pre.txt")); }));
  EXPECT_EQ(flow.StatusPhase(), pb::SESSION_PHASE_COPYING);
  // The script tests only that the file exists, so empty content is enough to release it.
  fx::WriteBytes(bed.scratch / "go-copy", "");

  const auto done = Finished(bed, session);
  EXPECT_EQ(done.phase(), pb::SESSION_PHASE_COMPLETED) << done.error().message();
  EXPECT_EQ(flow.StatusPhase(), pb::SESSION_PHASE_COMPLETED);
  EXPECT_EQ(LockHolder(bed), 0);
  // The relaunched program is a process of its own that may write its file after the session is
  // recorded as completed, hence the wait.
  EXPECT_TRUE(Eventually([&] { return Exists(bed.InRoot("relaunched.txt")); }));
  EXPECT_EQ(Slurp(bed.InRoot("relaunched.txt")), "v2\n");
  // The script writes this only if lib/common.txt is already there, so it also shows that the
  // post-apply script ran after the copy.
  EXPECT_EQ(Slurp(bed.InRoot("post.txt")), "post\n");
  EXPECT_EQ(Slurp(bed.InRoot("lib/common.txt")), "common v2");
  // The payload shipped its own data/user.db, yet the installed one is kept. The file below was in
  // no payload, and with no baseline yet it is left alone as well.
  EXPECT_EQ(Slurp(bed.InRoot("data/user.db")), "the user's data");
  EXPECT_EQ(Slurp(bed.InRoot("lib/old-only.txt")), "installed before any baseline");
  EXPECT_EQ(Slurp(bed.InRoot("quorix-updater")), "new sidecar");
  // The baseline records what this apply installed. The next update needs it to tell
  // lib/dropped-later.txt, which it may remove, from files it never put there.
  EXPECT_TRUE(Exists(bed.data_dir + "/baseline.pb"));
  EXPECT_NE(Slurp(bed.data_dir + "/update_apply.json").find("\"state\": \"succeeded\""),
            std::string::npos);

  // The next update no longer ships a file: it goes; preserved data stays.
  fx::PayloadBuilder v3;
  v3.File("bin/zub-console", HostProgram("v3"), 0755)
      .File("lib/common.txt", "common v3")
      .File("data/user.db", "shipped data v3");
  v3.table().mutable_files(0)->set_mode(0755);
  flow.Publish(2, "3.0.0", 3, v3);
  const std::string plan3 = flow.Fetch(2);
  ::unlink(bed.InRoot("relaunched.txt").c_str());
  zub::scratch::ScratchDir host3_dir;
  StandInHost host3(host3_dir.path(), flow.Apply(2, plan3));
  const auto answer3 = host3.Apply();
  ASSERT_TRUE(answer3.has_accepted()) << answer3.DebugString();
  host3.Exit();
  EXPECT_EQ(Finished(bed, answer3.accepted().session_id()).phase(), pb::SESSION_PHASE_COMPLETED);
  // The marker of the v2 relaunch was unlinked before this apply, so its presence now can come
  // only from a new start.
  EXPECT_TRUE(Eventually([&] { return Exists(bed.InRoot("relaunched.txt")); }));
  EXPECT_EQ(Slurp(bed.InRoot("relaunched.txt")), "v3\n");
  EXPECT_FALSE(Exists(bed.InRoot("lib/dropped-later.txt")));
  EXPECT_EQ(Slurp(bed.InRoot("lib/common.txt")), "common v3");
  EXPECT_EQ(Slurp(bed.InRoot("data/user.db")), "the user's data");
}

// The two plans have the same content but different ids, so the second request is turned away
// because the install root is in use, not because its plan is already claimed.
TEST(ApplyEndToEnd, TwoAppliesAtOnceAndAHostThatNeverExits) {
  ApplyBed bed;
  Put(bed.InRoot("bin/zub-console"), "v1");
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", "v2");
  const auto plan = bed.Plan(payload, 2, "2.0.0");
  const auto other = bed.Plan(payload, 2, "2.0.0");

  zub::scratch::ScratchDir first_dir, second_dir;
  // The limit is shortened to 2000 ms so that the test need not wait long. It comes back as "2s"
  // in the error text checked at the end.
  StandInHost first(first_dir.path(), ApplyRequestFor(bed, plan.plan_id()),
                    {"ZUB_TEST_AUTOMATION=1", "QUORIX_TEST_HOST_EXIT_LIMIT_MS=2000"});
  const auto accepted = first.Apply();
  ASSERT_TRUE(accepted.has_accepted());
  // Waits until the lock names a process other than the host, so that the pid saved next is the
  // one the refusal has to quote.
  EXPECT_TRUE(Eventually([&] { return LockHolder(bed) != 0 && LockHolder(bed) != first.pid(); }));
  const int worker = LockHolder(bed);

  StandInHost second(second_dir.path(), ApplyRequestFor(bed, other.plan_id()));
  const auto refused = second.Apply();
  ASSERT_TRUE(refused.has_failed());
  EXPECT_EQ(refused.failed().error().code(), pb::ERROR_CODE_OCCUPIED);
  EXPECT_EQ(refused.failed().error().message(),
            "apply already running (pid " + std::to_string(worker) + ")");

  // The first host never exits: after the limit the worker gives up.
  const auto done = Finished(bed, accepted.accepted().session_id());
  // Nothing was copied, so there is nothing to roll back: the session ends as needing attention,
  // and the error is retryable because the same apply can succeed once the host is gone.
  EXPECT_EQ(done.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_EQ(done.error().code(), pb::ERROR_CODE_OCCUPIED);
  EXPECT_TRUE(done.error().retryable());
  EXPECT_EQ(done.error().message(),
            "host process " + std::to_string(first.pid()) + " did not exit within 2s");
  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "v1");
}

TEST(ApplyEndToEnd, WorkerKilledMidApplyIsUndoneByTheNextApply) {
  ApplyBed bed;
  fx::PayloadBuilder payload;
  // Each file is a little over 64 KiB, so 300 of them come to about 19 MiB, which gives the kill
  // time to land during the copy. The number appended to each makes their contents differ.
  const std::string block(64 << 10, 'n');
  for (int i = 0; i < 300; ++i) {
    const std::string rel = "lib/f" + std::to_string(i) + ".bin";
    Put(bed.InRoot(rel), "old " + std::to_string(i));
    payload.File(rel, block + std::to_string(i));
  }
  // Should the copy win the race, the apply still stops before its commit.
  payload.Script("post.sh", "sleep 5\n", pb::SCRIPT_PHASE_POST_APPLY);
  const auto plan = bed.Plan(payload, 2, "2.0.0");
  zub::scratch::ScratchDir host_dir;
  StandInHost host(host_dir.path(), ApplyRequestFor(bed, plan.plan_id()));
  const auto answer = host.Apply();
  ASSERT_TRUE(answer.has_accepted());
  // The worker starts copying while the host still runs, so the test does not tell this host to
  // exit before the kill.
  EXPECT_FALSE(answer.accepted().requires_host_exit());
  const std::string journal_path = bed.data_dir + "/staging/" + plan.plan_id() + "/journal.pb";
  ASSERT_TRUE(Eventually([&] { return Exists(journal_path); }));
  const int worker = LockHolder(bed);
  // Guards the kill below: pid 0 would signal the test's own process group, and 1 is the system's
  // first process.
  ASSERT_GT(worker, 1);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  // A killed process still answers signal 0 until it is reaped. The next apply must find the
  // lock's holder truly gone, so this waits for kill to fail.
  EXPECT_TRUE(Eventually([&] { return ::kill(worker, 0) != 0; }));

  // The journal on disk, cut wherever the kill fell, names every step made.
  const auto read = readJournal(journal_path);
  // Two checks in one: the read itself must succeed, and it must have found a journal. Only then
  // is the double dereference below valid.
  ASSERT_TRUE(read.ok() && *read) << (read.ok() ? "no journal" : read.error().text());
  const pb::ApplyJournal& journal = **read;
  EXPECT_FALSE(journal.committed());
  // All 300 targets existed beforehand, so each step recorded must name the backup that an undo
  // would restore.
  for (const auto& entry : journal.entries()) EXPECT_FALSE(entry.backup_path().empty());
  // SIGKILL leaves the worker no chance to record its end, so the session still claims to be
  // copying until another request settles it.
  EXPECT_EQ(PhaseOf(bed, answer.accepted().session_id()), pb::SESSION_PHASE_COPYING);

  // The lock names a process that has ended: the next apply takes it over,
  // and undoes the cut-off apply before it changes anything.
  fx::PayloadBuilder small;
  // This payload touches f0 alone. The other 299 files can hold their old text at the end only if
  // the cut-off copy was undone.
  small.File("lib/f0.bin", "fresh");
  const auto next = bed.Plan(small, 3, "3.0.0");
  zub::scratch::ScratchDir next_dir;
  StandInHost next_host(next_dir.path(), ApplyRequestFor(bed, next.plan_id()));
  const auto retaken = next_host.Apply();
  ASSERT_TRUE(retaken.has_accepted()) << retaken.DebugString();
  EXPECT_EQ(Finished(bed, retaken.accepted().session_id()).phase(), pb::SESSION_PHASE_COMPLETED);
  EXPECT_EQ(Slurp(bed.InRoot("lib/f0.bin")), "fresh");
  for (int i = 1; i < 300; ++i) {
    EXPECT_EQ(Slurp(bed.InRoot("lib/f" + std::to_string(i) + ".bin")), "old " + std::to_string(i));
  }
  const auto killed = *bed.store.loadSession(answer.accepted().session_id());
  EXPECT_EQ(killed.phase(), pb::SESSION_PHASE_ROLLED_BACK);
  EXPECT_EQ(killed.error().message(), kInterruptedText);
}

TEST(ApplyEndToEnd, InstallRootOnAnotherFileSystem) {
  struct stat shm {
  }, tmp{};
  // Device numbers are compared only once both stat calls have succeeded. Equal numbers mean one
  // file system, where the case under test, a rename that cannot cross from one to the other,
  // would not arise.
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  ApplyBed bed("/dev/shm");
  Put(bed.InRoot("bin/zub-console"), HostProgram("v1"));
  Put(bed.InRoot("lib/kept.txt"), "old");
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", HostProgram("v2"), 0755).File("lib/kept.txt", "new");
  payload.table().mutable_files(0)->set_mode(0755);
  const auto plan = bed.Plan(payload, 2, "2.0.0");
  zub::scratch::ScratchDir host_dir;
  StandInHost host(host_dir.path(), ApplyRequestFor(bed, plan.plan_id()));
  const auto answer = host.Apply();
  ASSERT_TRUE(answer.has_accepted()) << answer.DebugString();
  host.Exit();
  EXPECT_EQ(Finished(bed, answer.accepted().session_id()).phase(), pb::SESSION_PHASE_COMPLETED);
  EXPECT_EQ(Slurp(bed.InRoot("lib/kept.txt")), "new");
  EXPECT_TRUE(Eventually([&] { return Exists(bed.InRoot("relaunched.txt")); }));
}

}  // namespace
}  // namespace quorix::updater

namespace quorix::updater {
namespace {

using namespace e2e;  // NOLINT

// The answer of one library request run by a host that exits at once.
pb::UpdaterEvent LibraryAnswer(const ApplyBed& bed,
                               const std::function<void(pb::UpdaterRequest&)>& op) {
  // As in the flow above, the apply is cleared so that `op` chooses the operation on an otherwise
  // complete request.
  pb::UpdaterRequest r = ApplyRequestFor(bed, "");
  r.clear_apply();
  op(r);
  zub::scratch::ScratchDir dir;
  StandInHost host(dir.path(), r);
  const auto events = host.Answer();
  host.Exit();
  // Exactly two events, since library operations are expected to report no progress before their
  // answer.
  EXPECT_EQ(events.size(), 2u);
  return events.empty() ? pb::UpdaterEvent() : events.back();
}

TEST(ApplyEndToEnd, LibraryOfVersions) {
  ApplyBed bed;
  for (const auto& [code, version] : {std::pair<int64_t, std::string>{2, "2.0.0"}, {3, "3.0.0"}}) {
    fx::PayloadBuilder payload;
    payload.File("bin/zub-console", HostProgram(version), 0755);
    payload.table().mutable_files(0)->set_mode(0755);
    const auto plan = bed.Plan(payload, code, version);
    auto request = ApplyRequestFor(bed, plan.plan_id());
    // A library keeps each version in a directory of its own, so installing one overwrites nothing
    // the host is running, and no exit is required below.
    request.mutable_runtime()->mutable_install()->set_placement(pb::PLACEMENT_LIBRARY);
    zub::scratch::ScratchDir host_dir;
    ::unlink(bed.InRoot("relaunched.txt").c_str());
    StandInHost host(host_dir.path(), request);
    const auto answer = host.Apply();
    ASSERT_TRUE(answer.has_accepted()) << answer.DebugString();
    EXPECT_FALSE(answer.accepted().requires_host_exit());
    host.Exit();
    EXPECT_EQ(Finished(bed, answer.accepted().session_id()).phase(), pb::SESSION_PHASE_COMPLETED);
    // The relaunch starts the version the new pointer names.
    EXPECT_TRUE(Eventually([&] { return Exists(bed.InRoot("relaunched.txt")); }));
    EXPECT_EQ(Slurp(bed.InRoot("relaunched.txt")), version + "\n");
  }

  // Each call asks a new process, so the active code is read from what is stored in the library
  // after every change.
  const auto list = [&] {
    return LibraryAnswer(bed, [](auto& r) { r.mutable_list_installed(); }).installed();
  };
  auto installed = list();
  EXPECT_EQ(installed.active_code(), 3);
  // Fatal on purpose: the indexed reads below would be out of range with fewer versions.
  ASSERT_EQ(installed.versions_size(), 2);
  EXPECT_EQ(installed.versions(0).path(), "versions/2.0.0");
  EXPECT_EQ(installed.versions(1).executable(), "versions/3.0.0/bin/zub-console");

  const auto rollback = [&] {
    return LibraryAnswer(bed, [](auto& r) { r.mutable_rollback(); }).result();
  };
  // Rollback returns to the version that was active before, not to the next older one: the first
  // call goes from 3 to 2, the second from 2 back to 3.
  EXPECT_TRUE(rollback().has_ok());
  EXPECT_EQ(list().active_code(), 2);
  EXPECT_TRUE(rollback().has_ok());
  EXPECT_EQ(list().active_code(), 3);
  const auto switched =
      LibraryAnswer(bed, [](auto& r) { r.mutable_switch_active()->set_code(2); }).result();
  EXPECT_TRUE(switched.has_ok());
  EXPECT_EQ(list().active_code(), 2);
  // A code that is not in the library comes back as a failed event, not as a result, so a
  // different field is read here.
  const auto refused =
      LibraryAnswer(bed, [](auto& r) { r.mutable_switch_active()->set_code(5); }).failed();
  EXPECT_EQ(refused.error().message(), "code 5 is not installed");
}

}  // namespace
}  // namespace quorix::updater
