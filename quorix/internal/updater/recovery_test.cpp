#include "quorix/internal/updater/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "quorix/internal/file_lock/file_lock.h"
#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/apply_test_support.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/journal.h"
#include "quorix/internal/updater/library.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/internal/updater/worker.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT
using namespace std::string_literals;

// A stored session the way a worker that died leaves it, its payload
// extracted.
pb::ApplySessionRecord Abandoned(ApplyBed& bed, pb::SessionPhase phase,
                                 pb::Placement placement = pb::PLACEMENT_IN_PLACE) {
  fx::PayloadBuilder payload;
  payload.File("a.txt", "new a").File("new.txt", "new").File("lib/new.txt", "new");
  auto plan = bed.Plan(payload, 2, "2.0.0");
  auto session = bed.Session(plan, placement);
  session.set_phase(phase);
  EXPECT_FALSE(bed.store.saveSession(session));
  EXPECT_TRUE(prepareContent(session, plan).ok());
  return session;
}

// The payload file an entry of `session` installs at `relpath`.
std::string Source(const pb::ApplySessionRecord& session, const std::string& relpath) {
  return joinPath(joinPath(session.staged_root(), "payload/files"), relpath);
}

pb::UpdaterRequest StatusRequest(const ApplyBed& bed) {
  pb::UpdaterRequest r;
  r.mutable_hello()->set_ipc_min(3);
  r.mutable_hello()->set_ipc_max(3);
  r.mutable_runtime()->set_data_dir(bed.data_dir);
  r.mutable_status();
  return r;
}

pb::UpdaterRequest CleanupRequest(const ApplyBed& bed) {
  auto r = StatusRequest(bed);
  r.clear_status();
  r.mutable_cleanup();
  return r;
}

std::vector<pb::UpdaterEvent> Handle(const pb::UpdaterRequest& request) {
  return EventsOf([&](Engine& engine) { return engine.HandleRequest(Context(), request); });
}

// Starts the session's journal in its staged root.
void StartJournal(JournalWriter& writer, const pb::ApplySessionRecord& session) {
  ASSERT_FALSE(writer.Start(joinPath(session.staged_root(), kJournalFile), session.session_id()));
}

// An in-place apply whose worker died after it replaced a.txt ("old a" by
// "new a"): its session, its journal (open for more entries) and the
// backup of a.txt.
struct CutApply {
  explicit CutApply(ApplyBed& bed) : session(Abandoned(bed, pb::SESSION_PHASE_COPYING)) {
    Put(bed.InRoot("a.txt"), "new a");
    backup = joinPath(session.staged_root(), "backup/a.txt");
    Put(backup, "old a");
    StartJournal(journal, session);
    EXPECT_FALSE(journal.Append(bed.InRoot("a.txt"), backup, Source(session, "a.txt")));
  }
  pb::ApplySessionRecord session;
  std::string backup;
  JournalWriter journal;
};

// Another session of the plan of `session`, started `seconds` after it
// (before it when negative), stored in `phase`.
pb::ApplySessionRecord Sibling(const ApplyBed& bed, const pb::ApplySessionRecord& session,
                               int seconds, pb::SessionPhase phase) {
  auto other = session;
  other.set_session_id(newID("sess"));
  other.set_phase(phase);
  other.mutable_started_at()->set_seconds(session.started_at().seconds() + seconds);
  EXPECT_FALSE(bed.store.saveSession(other));
  return other;
}

// The lock of `root`, held by `holder`.
void HoldLock(const std::string& root, const LiveProcess& holder) {
  Put(joinPath(root, ".quorix-apply.lock"),
      "{\"sessionId\":\"other\",\"pid\":" + std::to_string(holder.pid()) + "}\n");
}

TEST(Recovery, StatusSettlesASessionWithoutAWorker) {
  struct Case {
    const char* name;
    pb::SessionPhase phase;
    bool lock_held;  // a live process holds the install root's lock
    pb::SessionPhase want;
  };
  const Case cases[] = {
      // The worker never started and even its failure was not recorded.
      {"waiting, no worker", pb::SESSION_PHASE_WAITING_FOR_EXIT, false,
       pb::SESSION_PHASE_ROLLED_BACK},
      {"copying, no worker", pb::SESSION_PHASE_COPYING, false, pb::SESSION_PHASE_ROLLED_BACK},
      {"copying, worker alive", pb::SESSION_PHASE_COPYING, true, pb::SESSION_PHASE_COPYING},
      {"finished sessions stay", pb::SESSION_PHASE_COMPLETED, false, pb::SESSION_PHASE_COMPLETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyBed bed;
    Put(bed.InRoot("a.txt"), "old a");
    const auto session = Abandoned(bed, c.phase);
    LiveProcess holder;
    if (c.lock_held) HoldLock(bed.root, holder);
    const auto events = Handle(StatusRequest(bed));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].status().active_session().phase(), c.want);
    const auto stored = *bed.store.loadSession(session.session_id());
    EXPECT_EQ(stored.phase(), c.want);
    if (c.want == pb::SESSION_PHASE_ROLLED_BACK) {
      EXPECT_EQ(stored.error().message(), kInterruptedText);
      EXPECT_FALSE(Exists(bed.InRoot(".quorix-apply.lock")));
    }
    EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "old a");
  }
}

TEST(Recovery, AnUndoThatFailsKeepsItsBackupsAndIsTriedAgain) {
  ApplyBed bed;
  const CutApply cut(bed);
  const auto& [session, backup, journal] = cut;
  // The backup cannot go back while a directory stands at its target.
  ::unlink(bed.InRoot("a.txt").c_str());
  Put(bed.InRoot("a.txt/inside"), "x");
  Engine engine;
  const Error failed = recoverInstallRoot(engine, bed.store, bed.root);
  ASSERT_TRUE(failed);
  auto stored = *bed.store.loadSession(session.session_id());
  EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_TRUE(stored.error().message().starts_with(kUndoFailedText)) << stored.error().message();
  EXPECT_NE(stored.error().message().find(bed.InRoot("a.txt")), std::string::npos);
  EXPECT_EQ(Slurp(backup), "old a");
  EXPECT_TRUE(mayNeedRecovery(stored));

  std::filesystem::remove_all(bed.InRoot("a.txt"));
  ASSERT_FALSE(recoverInstallRoot(engine, bed.store, bed.root));
  stored = *bed.store.loadSession(session.session_id());
  EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_ROLLED_BACK);
  EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "old a");
  EXPECT_FALSE(Exists(backup));
}

// A journal is a file anyone who can write the data directory may edit: its
// undo acts only on what the session's apply writes, as the apply writes
// it, through a folder link of the install root too; its backups come only
// from their places in the session's backup folder.
TEST(Recovery, AnUndoActsOnlyOnWhatItsApplyWrites) {
  struct Case {
    const char* name;
    // Builds the journal's one entry (target, backup) in a bed whose
    // "outside" folder holds "x.txt" and "new.txt".
    std::function<std::pair<std::string, std::string>(const ApplyBed&, const std::string& backups,
                                                      const std::string& outside)>
        entry;
    bool undone;
  };
  const Case cases[] = {
      {"target above the root",
       [](auto& bed, auto&, auto&) {
         return std::pair{bed.InRoot("../outside/x.txt"), ""s};
       },
       false},
      {"target through a link in the root",
       [](auto& bed, auto&, auto& outside) {
         EXPECT_EQ(::symlink(outside.c_str(), bed.InRoot("escape").c_str()), 0);
         return std::pair{bed.InRoot("escape/x.txt"), ""s};
       },
       false},
      {"backup through a link in the backups",
       [](auto& bed, auto& backups, auto& outside) {
         EXPECT_EQ(::symlink(outside.c_str(), joinPath(backups, "escape").c_str()), 0);
         return std::pair{bed.InRoot("a.txt"), joinPath(backups, "escape/x.txt")};
       },
       false},
      {"backup at another file's place",
       [](auto& bed, auto& backups, auto&) {
         Put(joinPath(backups, "b.txt"), "b");
         return std::pair{bed.InRoot("a.txt"), joinPath(backups, "b.txt")};
       },
       false},
      {"a file the plan does not ship",
       [](auto& bed, auto&, auto&) {
         return std::pair{bed.InRoot("a.txt.bak"), ""s};
       },
       false},
      {"a file the plan ships",
       [](auto& bed, auto&, auto&) {
         return std::pair{bed.InRoot("new.txt"), ""s};
       },
       true},
      {"a file the plan ships, through a folder link in the root",
       [](auto& bed, auto&, auto& outside) {
         EXPECT_EQ(::symlink(outside.c_str(), bed.InRoot("lib").c_str()), 0);
         return std::pair{bed.InRoot("lib/new.txt"), ""s};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyBed bed;
    Put(bed.InRoot("a.txt"), "a");
    Put(bed.InRoot("a.txt.bak"), "a");
    Put(bed.InRoot("new.txt"), "added by the apply");
    const std::string outside = bed.scratch / "outside";
    Put(outside + "/x.txt", "not the apply's");
    Put(outside + "/new.txt", "added by the apply");
    const auto session = Abandoned(bed, pb::SESSION_PHASE_COPYING);
    const std::string backups = joinPath(session.staged_root(), "backup");
    ASSERT_FALSE(makeDirs(backups));
    const auto [dest, backup] = c.entry(bed, backups, outside);
    JournalWriter writer;
    StartJournal(writer, session);
    const std::string rel = dest.substr(bed.root.size() + 1);
    ASSERT_FALSE(writer.Append(dest, backup, Source(session, rel)));
    Engine engine;
    const Error err = recoverInstallRoot(engine, bed.store, bed.root);
    EXPECT_EQ(Slurp(outside + "/x.txt"), "not the apply's");
    EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "a");
    const auto stored = *bed.store.loadSession(session.session_id());
    if (c.undone) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_ROLLED_BACK);
      EXPECT_FALSE(Exists(dest));
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
      EXPECT_TRUE(stored.error().message().starts_with(kUndoFailedText));
      EXPECT_TRUE(Exists(bed.InRoot("new.txt")));
      EXPECT_TRUE(Exists(dest));
    }
  }
}

// Backups that no entry of the journal names mean that entries of it were
// lost: nothing is undone and nothing is removed. What a cut copy left
// beside a backup is no backup, and goes with the undo.
TEST(Recovery, BackupsTheJournalDoesNotNameAreKept) {
  struct Case {
    const char* name;
    std::string left;  // below the backup folder
    bool undone;
  };
  const Case cases[] = {
      {"a backup of no entry", "lib/lost.txt", false},
      {"a link of no entry", "", false},
      {"the piece of a cut copy of an entry's backup", "a.txt.quorix-partial", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyBed bed;
    const CutApply cut(bed);
    const auto& [session, backup, journal] = cut;
    const std::string backups = joinPath(session.staged_root(), "backup");
    const std::string left = joinPath(backups, c.left.empty() ? "link" : c.left);
    if (c.left.empty()) {
      ASSERT_EQ(::symlink("a.txt", left.c_str()), 0);
    } else {
      Put(left, "old");
    }
    Engine engine;
    for (int pass = 0; pass < 2; ++pass) {  // tried again, with the same outcome
      const Error err = recoverInstallRoot(engine, bed.store, bed.root);
      const auto stored = *bed.store.loadSession(session.session_id());
      if (c.undone) {
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_ROLLED_BACK);
        EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "old a");
        EXPECT_FALSE(Exists(backups));
        break;
      }
      EXPECT_TRUE(err);
      EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
      const std::string& text = stored.error().message();
      EXPECT_TRUE(text.starts_with(kUndoFailedText)) << text;
      EXPECT_NE(text.find("backup folder " + backups), std::string::npos) << text;
      EXPECT_NE(text.find(left), std::string::npos) << text;
      EXPECT_TRUE(mayNeedRecovery(stored));
      EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "new a");
      EXPECT_EQ(Slurp(backup), "old a");
      EXPECT_TRUE(Exists(left));
    }
  }
}

TEST(Recovery, AJournalDamagedBeforeItsEndIsNotUndone) {
  ApplyBed bed;
  const CutApply cut(bed);
  const auto& [session, backup, journal] = cut;
  Put(bed.InRoot("b.txt"), "new b");
  const std::string path = joinPath(session.staged_root(), kJournalFile);
  // Entry 2 is whole but does not decode (a path given as a number); entry 3
  // added b.txt.
  fx::WriteBytes(path, Slurp(path) + "\x12\x02\x08\x01");
  pb::ApplyJournal third;
  third.add_entries()->set_dest_path(bed.InRoot("b.txt"));
  fx::WriteBytes(path, Slurp(path) + third.SerializeAsString());

  Engine engine;
  const Error err = recoverInstallRoot(engine, bed.store, bed.root);
  ASSERT_TRUE(err);
  const auto stored = *bed.store.loadSession(session.session_id());
  EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  const std::string& text = stored.error().message();
  EXPECT_TRUE(text.starts_with(kUndoFailedText)) << text;
  EXPECT_NE(text.find(path), std::string::npos) << text;
  EXPECT_NE(text.find("entry 2"), std::string::npos) << text;
  // Nothing is undone; the backup stays for whoever looks.
  EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "new a");
  EXPECT_EQ(Slurp(bed.InRoot("b.txt")), "new b");
  EXPECT_EQ(Slurp(backup), "old a");
}

// The staged root belongs to the plan, so the journal found there may be
// another session's.
TEST(Recovery, AJournalOfAnotherSession) {
  struct Case {
    const char* name;
    std::optional<int> started;  // seconds after this one; none: no record
    pb::SessionPhase want;
    const char* text;  // its start
  };
  const Case cases[] = {
      // An earlier apply of the plan finished; this one died before it
      // began its own journal, so it changed nothing.
      {"an earlier session's", -60, pb::SESSION_PHASE_ROLLED_BACK, kInterruptedText},
      // A later apply replaced this one's journal: nothing can say what
      // this one changed, so it is not reported undone.
      {"a later session's", 60, pb::SESSION_PHASE_NEEDS_ATTENTION, kJournalReplacedText},
      // Each apply saves its session before its journal: a journal of no
      // session is damage, its backups anyone's, and it is tried again.
      {"no session's", std::nullopt, pb::SESSION_PHASE_NEEDS_ATTENTION, kUndoFailedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyBed bed;
    Put(bed.InRoot("a.txt"), "a");
    const auto cut = Abandoned(bed, pb::SESSION_PHASE_COPYING);
    auto other = Sibling(bed, cut, c.started.value_or(60), pb::SESSION_PHASE_COMPLETED);
    if (!c.started) {
      ::unlink(bed.store.sessionPath(other.session_id()).c_str());
      other.set_phase(pb::SESSION_PHASE_COPYING);
    }
    JournalWriter writer;
    StartJournal(writer, other);
    ASSERT_FALSE(writer.Append(bed.InRoot("a.txt"), "", Source(other, "a.txt")));
    ASSERT_FALSE(writer.Commit());

    Engine engine;
    EXPECT_EQ(static_cast<bool>(recoverInstallRoot(engine, bed.store, bed.root)), !c.started);
    const auto stored = *bed.store.loadSession(cut.session_id());
    EXPECT_EQ(stored.phase(), c.want);
    EXPECT_TRUE(stored.error().message().starts_with(c.text)) << stored.error().message();
    EXPECT_EQ(mayNeedRecovery(stored), !c.started);
    if (!c.started) {
      EXPECT_NE(stored.error().message().find(other.session_id()), std::string::npos);
      EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "a");
      continue;
    }
    EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "a");
    EXPECT_EQ(bed.store.loadSession(other.session_id())->phase(), pb::SESSION_PHASE_COMPLETED);
  }
}

// What a worker killed inside an atomic write or an extraction leaves is
// part of neither version. The data directory is every in-place root's:
// a temporary file there whose writer lives is another apply's write in
// flight, and one that does not name its writer could be anyone's.
TEST(Recovery, SettlingRemovesWhatCutWritesLeft) {
  for (const pb::Placement placement : {pb::PLACEMENT_IN_PLACE, pb::PLACEMENT_LIBRARY}) {
    const bool library = placement == pb::PLACEMENT_LIBRARY;
    SCOPED_TRACE(library ? "library" : "in place");
    ApplyBed bed;
    Put(bed.InRoot("kept.txt"), "the old version");
    const auto session = Abandoned(bed, pb::SESSION_PHASE_COPYING, placement);
    const std::string staged = session.staged_root();
    const std::string dead = ".tmp-" + std::to_string(EndedPid());
    const LiveProcess writer;
    const std::string live = ".tmp-" + std::to_string(writer.pid());
    std::vector<std::string> debris = {
        joinPath(staged, ".payload.staging-Ab12Cd/files/a.txt"),
        joinPath(staged, "journal.pb.tmp"),
        joinPath(staged, "baseline.before.pb.tmp"),
        joinPath(staged, "baseline.before.pb" + dead),
        bed.InRoot("quorix-updater.quorix-partial"),
        bed.InRoot(".quorix-apply.lock" + dead),
        joinPath(bed.data_dir, "sessions/" + session.session_id() + ".pb" + dead),
        joinPath(staged, ".worker/" + session.session_id() + ".lock"),
    };
    if (library) {
      debris.push_back(bed.InRoot("active.json.tmp"));
      debris.push_back(bed.InRoot("active.json" + dead));
      debris.push_back(bed.InRoot("update_apply.json.tmp"));
      debris.push_back(bed.InRoot("versions/2.0.0/quorix-version.json.tmp"));
    } else {
      debris.push_back(joinPath(bed.data_dir, "baseline.pb" + dead));
      debris.push_back(joinPath(bed.data_dir, "update_apply.json" + dead));
    }
    const std::vector<std::string> kept = {
        joinPath(bed.data_dir, "baseline.pb" + live),
        joinPath(bed.data_dir, "update_apply.json" + live),
        joinPath(bed.data_dir, "baseline.pb.tmp"),
        joinPath(bed.data_dir, "update_apply.json.tmp"),
    };
    for (const std::string& file : debris) Put(file, "cut");
    for (const std::string& file : kept) Put(file, "in flight");
    Engine engine;
    ASSERT_FALSE(recoverInstallRoot(engine, bed.store, bed.root));
    for (const std::string& file : debris) EXPECT_FALSE(Exists(file)) << file;
    for (const std::string& file : kept) EXPECT_EQ(Slurp(file), "in flight") << file;
    EXPECT_FALSE(Exists(joinPath(staged, ".payload.staging-Ab12Cd")));
    EXPECT_FALSE(Exists(bed.InRoot("versions/2.0.0")));
    EXPECT_EQ(Slurp(bed.InRoot("kept.txt")), "the old version");
  }
}

TEST(Recovery, TheSummaryKeepsDescribingTheLatestSession) {
  ApplyBed bed;
  Put(bed.InRoot("a.txt"), "a");
  const auto older = Abandoned(bed, pb::SESSION_PHASE_COPYING);
  auto latest = Sibling(bed, older, 60, pb::SESSION_PHASE_COMPLETED);
  latest.set_install_root(bed.scratch / "other-root");
  ASSERT_FALSE(bed.store.saveSession(latest));
  ASSERT_FALSE(writeLegacyJSONSession(bed.data_dir, latest));
  const std::string summary = Slurp(joinPath(bed.data_dir, kSessionSummaryFile));

  const auto events = Handle(StatusRequest(bed));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(bed.store.loadSession(older.session_id())->phase(), pb::SESSION_PHASE_ROLLED_BACK);
  EXPECT_EQ(Slurp(joinPath(bed.data_dir, kSessionSummaryFile)), summary);
}

// One plan applied to two install roots: its one staged root holds one
// apply's journal and backups at a time.
TEST(Recovery, OnePlanIsUnfinishedInOneInstallRootAtATime) {
  ApplyBed bed;
  const std::string root_b = bed.scratch / "root-b";
  ASSERT_FALSE(makeDirs(root_b));
  // Root A's apply died with a.txt replaced; its backup holds the old one.
  const CutApply cut_a(bed);
  const auto& [cut, backup, journal] = cut_a;
  auto plan = *bed.store.loadPlan(cut.plan_id());

  pb::UpdaterRequest apply_b = StatusRequest(bed);
  apply_b.clear_status();
  apply_b.mutable_apply()->set_plan_id(plan.plan_id());
  auto* install = apply_b.mutable_runtime()->mutable_install();
  install->set_placement(pb::PLACEMENT_IN_PLACE);
  install->set_install_root(root_b);
  const auto apply = [&] {
    std::vector<std::string> launched;
    const auto events = EventsOf([&](Engine& engine) {
      engine.LaunchWorker = [&](const std::string&, const std::string& session,
                                const std::string&) {
        launched.push_back(session);
        return Error();
      };
      return handleApply(engine, Context(), apply_b, &apply_b.apply(), storeTriple(apply_b));
    });
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? pb::ApplyResult() : events[0].apply();
  };

  {
    // While root A is busy its session cannot be settled: the apply to B
    // is refused, and cleanup keeps the staged root with A's backups, also
    // after a finished session of B that is the latest.
    LiveProcess holder;
    HoldLock(bed.root, holder);
    const auto refused = apply();
    ASSERT_TRUE(refused.has_failed());
    EXPECT_EQ(refused.failed().error().code(), pb::ERROR_CODE_OCCUPIED);
    EXPECT_TRUE(refused.failed().error().retryable());
    EXPECT_NE(refused.failed().error().message().find(bed.root), std::string::npos)
        << refused.failed().error().message();
    auto finished_b = Sibling(bed, cut, 60, pb::SESSION_PHASE_COMPLETED);
    finished_b.set_install_root(root_b);
    ASSERT_FALSE(bed.store.saveSession(finished_b));
    ASSERT_EQ(Handle(CleanupRequest(bed)).size(), 2u);
    EXPECT_EQ(Slurp(backup), "old a");
    EXPECT_EQ(bed.store.loadSession(cut.session_id())->phase(), pb::SESSION_PHASE_COPYING);
    ::unlink(bed.InRoot(".quorix-apply.lock").c_str());
  }

  // Root A free again: the apply to B settles A's session first.
  const auto accepted = apply();
  EXPECT_TRUE(accepted.has_accepted()) << accepted.DebugString();
  EXPECT_EQ(bed.store.loadSession(cut.session_id())->phase(), pb::SESSION_PHASE_ROLLED_BACK);
  EXPECT_EQ(Slurp(bed.InRoot("a.txt")), "old a");
}

// A session whose install root is gone while its worker still runs (it
// holds its own lock) is left to that worker; once the worker is gone,
// status settles it, and makes no root again.
TEST(Recovery, ASessionOfAGoneRootIsLeftToAWorkerThatStillRuns) {
  ApplyBed bed;
  const auto session = Abandoned(bed, pb::SESSION_PHASE_WAITING_FOR_EXIT);
  const std::string worker_lock = workerLockPath(session.staged_root(), session.session_id());
  ASSERT_FALSE(makeDirs(dirName(worker_lock)));
  {
    auto worker = file_lock::FileLock::Take(worker_lock, file_lock::FileLock::Wait::kNo);
    ASSERT_TRUE(worker.ok());
    ASSERT_EQ(Handle(StatusRequest(bed)).size(), 2u);
    EXPECT_EQ(bed.store.loadSession(session.session_id())->phase(),
              pb::SESSION_PHASE_WAITING_FOR_EXIT);
  }  // the worker is killed: its lock is free, its file stays
  ASSERT_EQ(Handle(StatusRequest(bed)).size(), 2u);
  const auto stored = *bed.store.loadSession(session.session_id());
  EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_EQ(stored.error().message(), kRootGoneText + bed.root + "; nothing was undone");
  EXPECT_FALSE(Exists(worker_lock));
  EXPECT_FALSE(Exists(bed.root));
}

}  // namespace
}  // namespace quorix::updater
