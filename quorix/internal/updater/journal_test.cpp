#include "quorix/internal/updater/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quorix/internal/updater/apply_test_support.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/recovery.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

TEST(Journal, AppendedFileIsTheStandardEncodingAndACutTailIsDropped) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "journal.pb";
  Put(path, "an older journal");
  JournalWriter writer;
  ASSERT_FALSE(writer.Start(path, "sess-1"));
  std::vector<size_t> whole = {Slurp(path).size()};  // file length after each entry
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_FALSE(writer.Append("/root/" + n, i == 1 ? "" : "/backup/" + n, "/files/" + n));
    whole.push_back(Slurp(path).size());
    pb::ApplyJournal decoded;
    ASSERT_TRUE(strict_proto::StrictParse(Slurp(path), decoded));
    EXPECT_EQ(decoded.SerializeAsString(), writer.journal().SerializeAsString());
  }
  ASSERT_FALSE(writer.Commit());
  const std::string bytes = Slurp(path);
  EXPECT_EQ(bytes, writer.journal().SerializeAsString());

  // Cut anywhere: read up to the last whole entry; committed only when its
  // field is whole.
  for (size_t cut = whole[0]; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Put(path, bytes.substr(0, cut));
    const auto read = readJournal(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->session_id(), "sess-1");
    int entries = 0;
    while (entries < 3 && whole[entries + 1] <= cut) ++entries;
    ASSERT_EQ(read->entries_size(), entries);
    if (entries > 0) {
      EXPECT_EQ(read->entries(entries - 1).dest_path(), "/root/" + std::to_string(entries - 1));
    }
    EXPECT_EQ(read->committed(), cut == bytes.size());
  }
  Put(path, "");
  EXPECT_FALSE(readJournal(path));
  EXPECT_FALSE(readJournal(dir / "missing.pb"));
}

TEST(Journal, UndoRestoresRemovesAndLeavesWhatNeverMoved) {
  zub::scratch::ScratchDir dir;
  const auto at = [&](const std::string& name) { return dir / name; };
  // "a" was moved to its backup and replaced; "b" was new; "c" has an entry
  // whose move never happened.
  Put(at("root/a"), "new a");
  Put(at("backup/a"), "old a");
  Put(at("root/b"), "new b");
  Put(at("root/c"), "old c");
  pb::ApplyJournal journal;
  journal.set_session_id("sess-1");
  const auto add = [&](const std::string& name, bool backup) {
    auto* e = journal.add_entries();
    e->set_dest_path(at("root/" + name));
    if (backup) e->set_backup_path(at("backup/" + name));
    e->set_source_path(at("files/" + name));
  };
  add("a", true);
  add("b", false);
  add("c", true);
  for (int pass = 0; pass < 2; ++pass) {  // an undo run again changes nothing
    ASSERT_FALSE(undoJournal(journal));
    EXPECT_EQ(Slurp(at("root/a")), "old a");
    EXPECT_FALSE(Exists(at("backup/a")));
    EXPECT_FALSE(Exists(at("root/b")));
    EXPECT_EQ(Slurp(at("root/c")), "old c");
  }

  // A step that fails stops the undo, names the file and keeps the backups
  // of every step not yet undone.
  Put(at("root/a"), "new a");
  Put(at("backup/a"), "old a");
  ASSERT_FALSE(makeDirs(at("root/b")));  // a directory cannot be removed as a file
  Put(at("root/b/inside"), "x");
  const Error err = undoJournal(journal);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(at("root/b")), std::string::npos) << err.text();
  EXPECT_EQ(Slurp(at("backup/a")), "old a");
  EXPECT_EQ(Slurp(at("root/a")), "new a");
}

// A stored session the way a worker that died leaves it.
pb::ApplySessionRecord Abandoned(ApplyBed& bed, pb::SessionPhase phase) {
  fx::PayloadBuilder payload;
  payload.File("a.txt", "new a");
  auto plan = bed.Plan(payload, 2, "2.0.0");
  auto session = bed.Session(plan);
  session.set_phase(phase);
  EXPECT_FALSE(bed.store.saveSession(session));
  return session;
}

pb::UpdaterRequest StatusRequest(const ApplyBed& bed) {
  pb::UpdaterRequest r;
  r.mutable_hello()->set_ipc_min(3);
  r.mutable_hello()->set_ipc_max(3);
  r.mutable_runtime()->set_data_dir(bed.data_dir);
  r.mutable_status();
  return r;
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
    if (c.lock_held) {
      Put(bed.InRoot(".quorix-apply.lock"), "{\"sessionId\":\"" + session.session_id() +
                                                "\",\"pid\":" + std::to_string(holder.pid()) +
                                                "}\n");
    }
    const auto events = EventsOf(
        [&](Engine& engine) { return engine.HandleRequest(Context(), StatusRequest(bed)); });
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
  Put(bed.InRoot("a.txt"), "new a");
  const auto session = Abandoned(bed, pb::SESSION_PHASE_COPYING);
  const std::string backup = joinPath(session.staged_root(), "backup/a.txt");
  Put(backup, "old a");
  JournalWriter writer;
  ASSERT_FALSE(writer.Start(joinPath(session.staged_root(), kJournalFile), session.session_id()));
  ASSERT_FALSE(writer.Append(bed.InRoot("a.txt"), backup, "src"));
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

TEST(Recovery, AJournalNamingFilesOutsideTheInstallRootIsNotUndone) {
  ApplyBed bed;
  Put(bed.InRoot("a.txt"), "a");
  const std::string outside = bed.scratch / "outside.txt";
  Put(outside, "not the apply's");
  const auto session = Abandoned(bed, pb::SESSION_PHASE_COPYING);
  JournalWriter writer;
  ASSERT_FALSE(writer.Start(joinPath(session.staged_root(), kJournalFile), session.session_id()));
  ASSERT_FALSE(writer.Append(bed.InRoot("../outside.txt"), "", "src"));
  Engine engine;
  EXPECT_TRUE(recoverInstallRoot(engine, bed.store, bed.root));
  EXPECT_EQ(Slurp(outside), "not the apply's");
  EXPECT_EQ(bed.store.loadSession(session.session_id())->phase(),
            pb::SESSION_PHASE_NEEDS_ATTENTION);
}

}  // namespace
}  // namespace quorix::updater
