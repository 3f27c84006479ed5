/*
 * Runs whole updates through applyPlan on a test bed and checks what is left on disk. A test puts
 * files into the install root, describes a release with a PayloadBuilder, turns it into a plan and
 * a session, applies it, then compares contents, modes, journal, baseline and active pointer.
 * Builder edits come before bed.Plan, and session edits before applyPlan. An Error that tests true
 * is a failure, so ASSERT_FALSE around an apply means it has to succeed. Tests with two applies
 * share one bed, so the second one works on the files and records the first one left.
 */
#include "quorix/internal/updater/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include "quorix/internal/updater/apply_test_support.h"
#include "quorix/internal/updater/library.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

// Uses EXPECT, since ASSERT needs a function that returns void; after a bad parse the caller still
// gets a journal, possibly a partial one.
pb::ApplyJournal JournalOn(const pb::ApplySessionRecord& s) {
  pb::ApplyJournal j;
  const std::string bytes = Slurp(joinPath(s.staged_root(), "journal.pb"));
  EXPECT_TRUE(strict_proto::StrictParse(bytes, j));
  // The journal is kept in the record's standard encoding.
  EXPECT_EQ(j.SerializeAsString(), bytes);
  return j;
}

// Cuts the root and one separator off each path: with root "/r", "/r/lib/a" loses three characters
// and gives "lib/a". Every destination has to lie below root, as nothing here checks the prefix
// and substr throws when the path is shorter than the cut.
std::vector<std::string> Dests(const pb::ApplyJournal& j, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : j.entries()) out.push_back(e.dest_path().substr(root.size() + 1));
  return out;
}

// The five shipped files cover the distinct cases: one replaced, one new, one preserved because it
// exists, one under the preserved path but absent, and one whose name only resembles that path.
TEST(ContentApplication, InPlaceReplacesAddsPreservesAndRecordsBaseline) {
  ApplyBed bed;
  Put(bed.InRoot("bin/zub-console"), "old program");
  Put(bed.InRoot("lib/unlisted.txt"), "from an install without baseline");
  Put(bed.InRoot("data/settings.json"), "the user's settings");
  Put(bed.InRoot("database.db"), "old database");
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", "new program", 0755)
      .File("lib/new.txt", "new library")
      .File("data/settings.json", "shipped settings")
      .File("data/fresh.json", "shipped default")
      .File("database.db", "new database");
  payload.table().mutable_files(0)->set_mode(0755);
  auto plan = bed.Plan(payload, 1014000, "1.14.0");
  auto session = bed.Session(plan);
  // "database.db" begins with the same four letters, so a match that ignored the slash would
  // wrongly keep the old database.
  session.add_preserve("data/");

  ASSERT_FALSE(applyPlan(bed.data_dir, session, plan));

  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "new program");
  EXPECT_EQ(ModeOf(bed.InRoot("bin/zub-console")), 0755u);
  EXPECT_EQ(Slurp(bed.InRoot("lib/new.txt")), "new library");
  // No mode is set in the table for this file, and 0644 is what it is expected to get.
  EXPECT_EQ(ModeOf(bed.InRoot("lib/new.txt")), 0644u);
  // "data/" protects what exists below it, not database.db; a preserved path
  // that does not exist yet is installed.
  EXPECT_EQ(Slurp(bed.InRoot("data/settings.json")), "the user's settings");
  EXPECT_EQ(Slurp(bed.InRoot("data/fresh.json")), "shipped default");
  EXPECT_EQ(Slurp(bed.InRoot("database.db")), "new database");
  // Without a baseline nothing is removed.
  EXPECT_EQ(Slurp(bed.InRoot("lib/unlisted.txt")), "from an install without baseline");

  const auto journal = JournalOn(session);
  EXPECT_TRUE(journal.committed());
  EXPECT_EQ(journal.session_id(), session.session_id());
  // Entries follow table order. Five files give four entries because data/settings.json is left
  // alone, and no folder entry appears because bin, lib and data were there already.
  EXPECT_EQ(Dests(journal, bed.root), (std::vector<std::string>{"bin/zub-console", "lib/new.txt",
                                                                "data/fresh.json", "database.db"}));
  EXPECT_EQ(journal.entries(0).backup_path(),
            joinPath(session.staged_root(), "backup/bin/zub-console"));
  EXPECT_EQ(journal.entries(0).source_path(),
            joinPath(session.staged_root(), "payload/files/bin/zub-console"));
  // Nothing stood at lib/new.txt before, so there is no backup to name; an undo has only the new
  // file to take away.
  EXPECT_EQ(journal.entries(1).backup_path(), "");
  // The backup path above is still recorded in the journal, but the files behind it go once the
  // apply is complete.
  EXPECT_FALSE(Exists(joinPath(session.staged_root(), "backup")));

  const auto baseline = loadBaseline(joinPath(bed.data_dir, "baseline.pb"));
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->schema(), "quorix.baseline/1");
  EXPECT_EQ(baseline->code(), 1014000);
  EXPECT_EQ(baseline->version(), "1.14.0");
  // All five are listed, including data/settings.json, which was not written. Its hash is the
  // shipped one, not that of the user's file.
  ASSERT_EQ(baseline->files_size(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(baseline->files(i).relpath(), payload.table().files(i).relpath());
    EXPECT_EQ(baseline->files(i).sha256(), payload.table().files(i).sha256());
  }
}

// Three files drop out of the second release, and only the unchanged, unpreserved one may be
// removed.
TEST(ContentApplication, NextUpdateRemovesWhatTheReleaseNoLongerShipsUnlessChanged) {
  ApplyBed bed;
  fx::PayloadBuilder first;
  first.File("bin/zub-console", "v1")
      .File("lib/dropped.txt", "dropped")
      .File("lib/edited.txt", "as shipped")
      .File("keep/notes.txt", "kept by the table");
  auto plan1 = bed.Plan(first, 1, "1.0.0");
  // This apply writes the baseline that the next one reads from the same data directory; without
  // it nothing would count as stale.
  ASSERT_FALSE(applyPlan(bed.data_dir, bed.Session(plan1), plan1));
  // The content now differs from the hash in the baseline, which is what saves the file from
  // removal.
  Put(bed.InRoot("lib/edited.txt"), "edited by the user");

  fx::PayloadBuilder second;
  second.File("bin/zub-console", "v2");
  // This preserve rule comes from the release's table, not from the session, and has no trailing
  // slash; it still has to cover keep/notes.txt.
  second.table().add_preserve("keep");
  auto plan2 = bed.Plan(second, 2, "2.0.0");
  const auto session2 = bed.Session(plan2);
  ASSERT_FALSE(applyPlan(bed.data_dir, session2, plan2));

  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "v2");
  EXPECT_FALSE(Exists(bed.InRoot("lib/dropped.txt")));
  EXPECT_EQ(Slurp(bed.InRoot("lib/edited.txt")), "edited by the user");
  EXPECT_EQ(Slurp(bed.InRoot("keep/notes.txt")), "kept by the table");
  const auto journal = JournalOn(session2);
  // One entry for the replaced program and one for the removal after it. The edited and the
  // preserved file are not touched, so they get none.
  ASSERT_EQ(journal.entries_size(), 2);
  EXPECT_EQ(journal.entries(1).dest_path(), bed.InRoot("lib/dropped.txt"));
  // An empty source marks a removal: the old file goes to the backup and nothing takes its place.
  EXPECT_EQ(journal.entries(1).source_path(), "");
  const auto baseline = loadBaseline(joinPath(bed.data_dir, "baseline.pb"));
  ASSERT_TRUE(baseline);
  // Only the program is tracked from here on. The two files that were kept are no longer in the
  // baseline, so a later update has no record by which to remove them.
  ASSERT_EQ(baseline->files_size(), 1);
}

// A post-apply script runs after the copy, so its failure comes when the program is replaced, a
// folder and file are added and a stale file is removed. Each of these has to be undone.
TEST(ContentApplication, FailedPostApplyScriptRestoresEverything) {
  ApplyBed bed;
  fx::PayloadBuilder first;
  first.File("lib/stale.txt", "shipped before").File("bin/zub-console", "v1");
  auto plan1 = bed.Plan(first, 1, "1.0.0");
  ASSERT_FALSE(applyPlan(bed.data_dir, bed.Session(plan1), plan1));
  // Kept as raw bytes, so the check below demands the very same file and not just an equal record.
  const std::string old_baseline = Slurp(joinPath(bed.data_dir, "baseline.pb"));
  // The length is given because the text holds a NUL: 3 bytes before it, the NUL and 7 after it
  // make 11. Without the length the string would end at "v1 ", and a restore that cut the content
  // there would pass.
  Put(bed.InRoot("bin/zub-console"), std::string("v1 \0 binary", 11));
  ::chmod(bed.InRoot("bin/zub-console").c_str(), 0700);

  fx::PayloadBuilder second;
  second.File("bin/zub-console", "v2").File("lib/added/new.txt", "new");
  second.Script("post.sh", "echo '  boom  '\nexit 1\n", pb::SCRIPT_PHASE_POST_APPLY);
  auto plan2 = bed.Plan(second, 2, "2.0.0");
  const auto session2 = bed.Session(plan2);
  const Error err = applyPlan(bed.data_dir, session2, plan2);

  // The script prints "  boom  " and a newline; the error carries the output with the surrounding
  // space trimmed.
  EXPECT_EQ(err.text(), "post-apply script: post.sh failed: exit status 1: boom");
  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), std::string("v1 \0 binary", 11));
  EXPECT_EQ(ModeOf(bed.InRoot("bin/zub-console")), 0700u);
  EXPECT_EQ(Slurp(bed.InRoot("lib/stale.txt")), "shipped before");
  // The folder the apply made goes with its file; "lib" was there.
  EXPECT_FALSE(Exists(bed.InRoot("lib/added")));
  EXPECT_TRUE(Exists(bed.InRoot("lib")));
  EXPECT_EQ(Slurp(joinPath(bed.data_dir, "baseline.pb")), old_baseline);
  const auto journal = JournalOn(session2);
  // The undone journal is still in the staged root after applyPlan returns, not marked committed.
  EXPECT_FALSE(journal.committed());
  // The four are the replaced program, the folder lib/added, the file in it and the removal of
  // lib/stale.txt. The folder has an entry of its own, so that the undo knows to remove it.
  ASSERT_EQ(journal.entries_size(), 4);
  EXPECT_TRUE(journal.entries(1).created_folder());
  EXPECT_EQ(journal.entries(1).dest_path(), bed.InRoot("lib/added"));
}

struct ScriptCase {
  const char* name;
  // Called once the program file is in the payload, so it can add scripts and then edit their
  // table rows by index.
  std::function<void(fx::PayloadBuilder&)> scripts;
  std::string want;  // the apply's error text; empty: success
  // Set when `want` is only the start of the error, because the rest is the system's own wording.
  bool prefix = false;
};

TEST(ContentApplication, ScriptsTable) {
  const ScriptCase cases[] = {
      {"pre-apply failure changes nothing",
       [](auto& p) { p.Script("pre.sh", "echo bad >&2\nexit 3\n"); },
       "pre-apply script: pre.sh failed: exit status 3: bad"},
      {"arguments follow the script, run in the install root",
       [](auto& p) {
         // "a b" and "c" have to give "a b-c". Were the first argument split at its space, $1 and
         // $2 would be "a" and "b" and the file would hold "a-b".
         p.Script("args.sh", "printf '%s-%s' \"$1\" \"$2\" > \"$PWD/args.out\"\n");
         p.table().mutable_scripts(0)->add_args("a b");
         p.table().mutable_scripts(0)->add_args("c");
       },
       ""},
      {"an interpreter beyond the three",
       [](auto& p) {
         // 9 has no named interpreter, so the refusal has to come at run time. In the post-apply
         // phase that is after the copy, which makes this case need a rollback too.
         p.Script("odd.ps", "x", pb::SCRIPT_PHASE_POST_APPLY,
                  static_cast<pb::ScriptInterpreter>(9));
       },
       "post-apply script: unsupported interpreter for \"odd.ps\""},
      {"a direct script without executable bits cannot start",
       [](auto& p) {
         // Mode 0644 lets the file be read but not executed, so the failure comes from starting it
         // and not from an exit status.
         p.Script("run.sh", "#!/bin/sh\nexit 0\n", pb::SCRIPT_PHASE_PRE_APPLY,
                  pb::SCRIPT_INTERPRETER_DIRECT, 0644);
       },
       "pre-apply script: run.sh failed: start ", true},
      {"the same script through sh",
       [](auto& p) {
         // Content and mode are those of the case before; sh only has to read the file, so the
         // missing executable bits do not matter.
         p.Script("run.sh", "#!/bin/sh\nexit 0\n", pb::SCRIPT_PHASE_PRE_APPLY,
                  pb::SCRIPT_INTERPRETER_SH, 0644);
       },
       ""},
      {"a direct script with executable bits",
       [](auto& p) {
         p.Script("run.sh", "#!/bin/sh\nexit 0\n", pb::SCRIPT_PHASE_POST_APPLY,
                  pb::SCRIPT_INTERPRETER_DIRECT);
       },
       ""},
      {"past its timeout, with a child holding the output open",
       [](auto& p) {
         // The background sleep inherits the script's output. If only the shell were killed, a
         // reader waiting for the end of that output would wait the full 60 seconds. What was
         // printed before the kill still has to reach the error.
         p.Script("slow.sh", "echo started\nsleep 60 &\nsleep 60\n");
         p.table().mutable_scripts(0)->mutable_timeout()->set_seconds(0);
         // 0 seconds and 300,000,000 nanoseconds make a timeout of 0.3 seconds.
         p.table().mutable_scripts(0)->mutable_timeout()->set_nanos(300000000);
       },
       "pre-apply script: slow.sh failed: signal: killed: started"},
      {"a child left running after the script exits does not hold the apply",
       [](auto& p) { p.Script("bg.sh", "sleep 5 &\necho done\n"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bed for each case, so that no files, journal or baseline carry over from the one
    // before.
    ApplyBed bed;
    Put(bed.InRoot("bin/zub-console"), "old");
    fx::PayloadBuilder payload;
    payload.File("bin/zub-console", "new");
    c.scripts(payload);
    auto plan = bed.Plan(payload, 2, "2.0.0");
    const Error err = applyPlan(bed.data_dir, bed.Session(plan), plan);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "new");
    } else if (c.prefix) {
      EXPECT_EQ(err.text().substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    // Holds for both phases: a pre-apply failure never reaches the program, and a post-apply
    // failure has to put it back.
    if (!c.want.empty()) {
      EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "old");
    }
    // Picks its case by the start of the name; renaming that case would silently drop this check.
    if (std::string(c.name).starts_with("arguments")) {
      EXPECT_EQ(Slurp(bed.InRoot("args.out")), "a b-c");
    }
  }
}

TEST(ContentApplication, ScriptOutputKeepsOnlyItsEnd) {
  ApplyBed bed;
  // Nothing was put into the root, and the pre-apply script runs in it before any file is copied,
  // so the folder has to exist already.
  ASSERT_FALSE(makeDirs(bed.root));
  fx::PayloadBuilder payload;
  payload.File("a.txt", "a");
  // Prints 300,000 characters, several times the 65,536 that may be kept, and puts the marker last
  // so that the test can tell which end survived.
  payload.Script("chatty.sh", "head -c 300000 /dev/zero | tr '\\0' x\necho END\nexit 1\n");
  auto plan = bed.Plan(payload, 2, "2.0.0");
  const Error err = applyPlan(bed.data_dir, bed.Session(plan), plan);
  ASSERT_TRUE(err);
  // The extra 100 leaves room for the text before the output, "pre-apply script: chatty.sh failed:
  // exit status 1: ", which is 51 characters.
  EXPECT_LE(err.text().size(), 64u * 1024 + 100);
  EXPECT_TRUE(err.text().ends_with("xxxxEND")) << err.text().substr(err.text().size() - 20);
}

TEST(ContentApplication, EmptyDirectoriesGoAndTheSidecarIsRefreshed) {
  ApplyBed bed;
  // Three nested folders without a file. Each becomes empty only once the one inside it is gone,
  // so removal has to go deepest first to clear them in one pass.
  ASSERT_FALSE(makeDirs(bed.InRoot("untouched/empty/deeper")));
  Put(bed.InRoot("other/kept.txt"), "kept");
  Put(bed.InRoot("quorix-updater"), "old sidecar");
  fx::PayloadBuilder payload;
  payload.File("resources/updater/quorix-updater", "new sidecar").File("bin/zub-console", "p");
  auto plan = bed.Plan(payload, 2, "2.0.0");
  auto session = bed.Session(plan);
  // Names the same file as the table's "resources/updater/quorix-updater", but a plain comparison
  // of the two strings would not match.
  session.set_sidecar_relpath("./resources//updater/quorix-updater");  // named loosely
  ASSERT_FALSE(applyPlan(bed.data_dir, session, plan));
  EXPECT_FALSE(Exists(bed.InRoot("untouched")));
  EXPECT_EQ(Slurp(bed.InRoot("other/kept.txt")), "kept");
  EXPECT_EQ(Slurp(bed.InRoot("quorix-updater")), "new sidecar");
  // The payload file was added without a mode, yet the sidecar is a program and has to come out
  // executable.
  EXPECT_EQ(ModeOf(bed.InRoot("quorix-updater")), 0755u);
  EXPECT_FALSE(Exists(bed.InRoot("quorix-updater.old")));

  // A payload without the sidecar leaves the installed one as it is.
  fx::PayloadBuilder without;
  without.File("bin/zub-console", "q");
  auto plan2 = bed.Plan(without, 3, "3.0.0");
  auto session2 = bed.Session(plan2);
  session2.set_sidecar_relpath("resources/updater/quorix-updater");
  // This release also drops resources/updater/quorix-updater, which the baseline lists. The copy
  // in the root is no table file, so it is not stale and stays.
  ASSERT_FALSE(applyPlan(bed.data_dir, session2, plan2));
  EXPECT_EQ(Slurp(bed.InRoot("quorix-updater")), "new sidecar");
}

TEST(ContentApplication, BackupsAcrossFileSystems) {
  // The word struct is needed, because stat is also the name of the function called below.
  struct stat shm {
  }, tmp{};
  // A rename cannot cross file systems, so a backup between two of them has to be copied. Equal
  // device numbers mean both folders are on one file system, where this path would not be tested.
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  ApplyBed bed("/dev/shm");
  Put(bed.InRoot("bin/zub-console"), "old program");
  ::chmod(bed.InRoot("bin/zub-console").c_str(), 0750);
  fx::PayloadBuilder good;
  good.File("bin/zub-console", "new program");
  auto plan = bed.Plan(good, 2, "2.0.0");
  ASSERT_FALSE(applyPlan(bed.data_dir, bed.Session(plan), plan));
  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "new program");

  fx::PayloadBuilder failing;
  failing.File("bin/zub-console", "newer program");
  failing.Script("post.sh", "exit 1\n", pb::SCRIPT_PHASE_POST_APPLY);
  auto plan2 = bed.Plan(failing, 3, "3.0.0");
  // The first apply only needs the way into the backup; this one fails after the copy, so the way
  // back is covered as well.
  ASSERT_TRUE(applyPlan(bed.data_dir, bed.Session(plan2), plan2));
  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "new program");
}

TEST(ContentApplication, LibraryPlacement) {
  struct Case {
    const char* version;
    int64_t code;
    const char* dir;  // empty: refused
  };
  // A slash in the version becomes an underscore, so it stays a single folder name; an empty
  // version falls back to its code; and ".." is refused, since versions/.. would be the install
  // root itself.
  const Case cases[] = {
      {"1.2/beta", 1020000, "versions/1.2_beta"},
      {"", 42, "versions/code-42"},
      {"..", 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ApplyBed bed;
    fx::PayloadBuilder payload;
    payload.File("bin/zub-console", "program", 0755);
    payload.table().mutable_files(0)->set_mode(0755);
    auto plan = bed.Plan(payload, c.code, c.version);
    auto session = bed.Session(plan, pb::PLACEMENT_LIBRARY);
    Put(bed.InRoot("marker"), "root stays");
    const Error err = applyPlan(bed.data_dir, session, plan);
    if (std::string(c.dir).empty()) {
      EXPECT_EQ(err.text(), "version \"..\" cannot name a library directory");
      EXPECT_EQ(Slurp(bed.InRoot("marker")), "root stays");
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    const std::string dir = c.dir;
    EXPECT_EQ(Slurp(bed.InRoot(dir + "/bin/zub-console")), "program");
    const std::string exe = dir + "/bin/zub-console";
    // The meta file keeps the version as released, "1.2/beta", while path and executable use the
    // folder name, "1.2_beta". The comparison covers the exact text, field order and final newline
    // included.
    EXPECT_EQ(Slurp(bed.InRoot(dir + "/quorix-version.json")),
              "{\n  \"code\": " + std::to_string(c.code) + ",\n  \"version\": \"" + c.version +
                  "\",\n  \"path\": \"" + dir + "\",\n  \"executable\": \"" + exe + "\"\n}\n");
    const auto pointer = readActive(bed.root);
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->path, dir);
    EXPECT_EQ(pointer->executable, exe);
    EXPECT_EQ(pointer->previous, "");
    // A baseline belongs to in-place installs; here each version has a directory of its own.
    EXPECT_FALSE(Exists(joinPath(bed.data_dir, "baseline.pb")));
  }
}

TEST(ContentApplication, LibraryInstallOnlyKeepsThePointerAndPrunes) {
  ApplyBed bed;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) {
    ASSERT_FALSE(makeDirs(bed.InRoot(std::string("versions/") + v)));
  }
  // Makes 1.0.0 the active version, which pruning has to spare although newer versions are there.
  ASSERT_FALSE(writeActive(bed.root, {1, "1.0.0", "versions/1.0.0", "", ""}));
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", "program");
  auto plan = bed.Plan(payload, 3, "1.3.0");
  auto session = bed.Session(plan, pb::PLACEMENT_LIBRARY);
  session.set_install_only(true);
  // With the new one there are four versions for two places. The active 1.0.0 and the just
  // installed 1.3.0 take them, so 1.1.0 and 1.2.0 go.
  session.mutable_library()->set_retain(2);
  ASSERT_FALSE(applyPlan(bed.data_dir, session, plan));
  EXPECT_EQ(readActive(bed.root)->path, "versions/1.0.0");
  EXPECT_TRUE(Exists(bed.InRoot("versions/1.3.0/bin/zub-console")));
  EXPECT_TRUE(Exists(bed.InRoot("versions/1.0.0")));
  EXPECT_FALSE(Exists(bed.InRoot("versions/1.1.0")));
  EXPECT_FALSE(Exists(bed.InRoot("versions/1.2.0")));
}

TEST(ContentApplication, FailedLibraryApplyRemovesTheVersionDirectory) {
  ApplyBed bed;
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", "program");
  payload.Script("post.sh", "exit 2\n", pb::SCRIPT_PHASE_POST_APPLY);
  auto plan = bed.Plan(payload, 3, "1.3.0");
  const Error err = applyPlan(bed.data_dir, bed.Session(plan, pb::PLACEMENT_LIBRARY), plan);
  EXPECT_EQ(err.text(), "post-apply script: post.sh failed: exit status 2: ");
  EXPECT_FALSE(Exists(bed.InRoot("versions/1.3.0")));
  // There was no pointer before the apply, so the undo must not leave one.
  EXPECT_FALSE(readActive(bed.root));
}

// Every file below `dir` with its content and permission bits.
std::map<std::string, std::pair<std::string, unsigned>> FilesBelow(const std::string& dir) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  std::error_code ec;
  // With the error code a missing directory gives an empty map instead of an exception, and an
  // error on the way ends the walk with what was found so far.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Folders are left out, so two trees that differ only in empty folders compare equal.
    if (it->is_directory()) continue;
    files[std::filesystem::relative(it->path(), dir).string()] = {Slurp(it->path()),
                                                                  ModeOf(it->path())};
  }
  return files;
}

TEST(ContentApplication, LibraryApplyOfTheActiveVersionAgain) {
  // The same apply is run once with a failing script and once without, as both outcomes start from
  // files of the version in use.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "post-apply script fails" : "applied");
    ApplyBed bed;
    const std::string dir = "versions/1.0.0";
    Put(bed.InRoot(dir + "/bin/zub-console"), "program v1");
    ::chmod(bed.InRoot(dir + "/bin/zub-console").c_str(), 0750);
    Put(bed.InRoot(dir + "/only-old/data.txt"), "old data");
    ASSERT_FALSE(writeVersionMeta(bed.InRoot(dir), {10, "1.0.0", dir, ""}));
    // The previous version differs from the active one, so that a changed or restored "previous"
    // can be told apart.
    ASSERT_FALSE(writeActive(bed.root, {10, "1.0.0", dir, "", "versions/0.9.0"}));
    const auto old_files = FilesBelow(bed.InRoot(dir));
    const std::string old_pointer = Slurp(bed.InRoot("active.json"));

    fx::PayloadBuilder payload;
    payload.File("bin/zub-console", "program v1 rebuilt", 0755);
    payload.table().mutable_files(0)->set_mode(0755);
    payload.File("lib/new.txt", "new");
    if (fails) payload.Script("post.sh", "exit 3\n", pb::SCRIPT_PHASE_POST_APPLY);
    auto plan = bed.Plan(payload, 10, "1.0.0");
    auto session = bed.Session(plan, pb::PLACEMENT_LIBRARY);
    const Error err = applyPlan(bed.data_dir, session, plan);
    if (fails) {
      EXPECT_EQ(err.text(), "post-apply script: post.sh failed: exit status 3: ");
      EXPECT_EQ(FilesBelow(bed.InRoot(dir)), old_files);
      EXPECT_EQ(Slurp(bed.InRoot("active.json")), old_pointer);
      // One entry a file: an undo run again after any part of it must not
      // act on a file twice.
      auto dests = Dests(JournalOn(session), bed.root);
      // adjacent_find only compares neighbours, so the paths are sorted first to bring duplicates
      // together.
      std::sort(dests.begin(), dests.end());
      EXPECT_EQ(std::adjacent_find(dests.begin(), dests.end()), dests.end());
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    const auto files = FilesBelow(bed.InRoot(dir));
    // The program, the new library file and the version's meta file; only-old/data.txt is not
    // shipped and must not survive.
    EXPECT_EQ(files.size(), 3u);
    using File = std::pair<std::string, unsigned>;
    EXPECT_EQ(files.at("bin/zub-console"), File("program v1 rebuilt", 0755));
    EXPECT_EQ(files.at("lib/new.txt").first, "new");
    EXPECT_TRUE(files.contains("quorix-version.json"));
    EXPECT_FALSE(Exists(bed.InRoot(dir + "/only-old")));
    // The pointer named this same directory before the apply, so after it the active and the
    // previous version are one, and versions/0.9.0 is no longer named.
    EXPECT_EQ(readActive(bed.root)->previous, dir);
    EXPECT_FALSE(Exists(joinPath(session.staged_root(), "backup")));
  }
}

// The pointer is kept in a file of its own: an apply that fails once the
// pointer is kept puts it back whole, and nothing left blocks a retry.
TEST(ContentApplication, APointerThatCannotBeWrittenIsUndoneAndTheRetryApplies) {
  ApplyBed bed;
  Put(bed.InRoot("versions/1.0.0/bin/zub-console"), "v1");
  ASSERT_FALSE(writeActive(bed.root, {10, "1.0.0", "versions/1.0.0", "", ""}));
  const std::string old_pointer = Slurp(bed.InRoot("active.json"));
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", "v2");
  auto plan = bed.Plan(payload, 11, "1.1.0");
  // A folder holds the pointer's temporary name: the new pointer cannot be
  // written.
  Put(temporaryPathOf(bed.InRoot("active.json")) + "/x", "in the way");
  // The pointer moves only once the version directory is complete, so this failure comes late and
  // the filled directory has to be removed again.
  EXPECT_TRUE(applyPlan(bed.data_dir, bed.Session(plan, pb::PLACEMENT_LIBRARY), plan));
  EXPECT_EQ(Slurp(bed.InRoot("active.json")), old_pointer);
  EXPECT_FALSE(Exists(bed.InRoot("versions/1.1.0")));

  std::filesystem::remove_all(temporaryPathOf(bed.InRoot("active.json")));
  const Error retried = applyPlan(bed.data_dir, bed.Session(plan, pb::PLACEMENT_LIBRARY), plan);
  ASSERT_FALSE(retried) << retried.text();
  EXPECT_EQ(readActive(bed.root)->path, "versions/1.1.0");
  // Still 1.0.0: the failed attempt never became a version to go back to.
  EXPECT_EQ(readActive(bed.root)->previous, "versions/1.0.0");
}

TEST(ContentApplication, RefusedPlans) {
  ApplyBed bed;
  fx::PayloadBuilder payload;
  payload.File("a.txt", "a");
  auto plan = bed.Plan(payload, 2, "2.0.0");
  auto session = bed.Session(plan, pb::PLACEMENT_UNSPECIFIED);
  EXPECT_EQ(applyPlan(bed.data_dir, session, plan).text(), "unsupported placement");
  // Changes are made to copies, so each refusal starts from the valid plan and has a single cause
  // in it.
  auto installer = plan;
  installer.mutable_files(0)->set_kind("installer");
  // The session still has the unsupported placement, so this error shows that the plan's files are
  // checked before the placement is.
  EXPECT_EQ(applyPlan(bed.data_dir, session, installer).text(),
            "artifact requires the full installation flow");
  auto empty = plan;
  empty.clear_files();
  EXPECT_EQ(applyPlan(bed.data_dir, session, empty).text(), "plan has no files");
  // Overwrites the payload on disk while the plan stays the same. It comes last because the plan
  // cannot be applied after it.
  fx::WriteBytes(plan.files(0).local_path(), "not a zip");
  // Opening the payload also comes before the placement check. Only the start is compared, as the
  // reason after it is not fixed here.
  EXPECT_TRUE(applyPlan(bed.data_dir, session, plan).text().starts_with("open payload: "));
}

}  // namespace
}  // namespace quorix::updater
