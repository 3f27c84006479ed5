/*
 * Exercises Store and its file helpers, mostly in scratch directories, checking what the calls
 * return and also what they leave on disk: names, modes, contents and leftovers. An Error tests
 * true on failure, so ASSERT_FALSE around a save or a write means that it worked, and EXPECT_TRUE
 * that it was refused. One test changes the umask of the whole process, and another forks children
 * whose process ids name temporary files. The latest-session tests share a fixture that saves
 * records with chosen start times.
 */
#include "quorix/internal/updater/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "quorix/internal/updater/error.h"
#include "testing/scratch/scratch_dir.h"

namespace quorix::updater {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders and overwrites an existing file. The stream is a temporary, so the text
// is flushed and the file closed by the end of the statement.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so a test notices one that
// should have been dropped.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UpdaterStore, StateFileNaming) {
  struct Case {
    std::string product, channel, file;
  };
  // One "_" stands for one code point: the three Chinese characters give "___" and the accented
  // word gives "_t_", though each accented letter is two bytes. The invalid bytes \xFF\xFE count
  // one each. The channel ".." is kept, and the dot of ".pb" makes it "...pb".
  const Case cases[] = {
      {"Zub Console", "beta/1", "state-Zub_Console-beta_1.pb"},
      {"zub", "", "state.pb"},
      {"", "stable", "state.pb"},
      {"", "", "state.pb"},
      {"a.b_c-D9", "x", "state-a.b_c-D9-x.pb"},
      {"控制台", "\xC3\xA9t\xC3\xA9", "state-___-_t_.pb"},
      {"a\xFF\xFE", "..", "state-a__-...pb"},
  };
  for (const Case& c : cases) {
    Store store({"/data", c.product, c.channel});
    EXPECT_EQ(store.statePath(), "/data/" + c.file) << c.product << "/" << c.channel;
  }
}

TEST(UpdaterStore, FirstLoadMigratesLegacyStateOnlyWithoutProductAndChannel) {
  struct Case {
    std::string product, channel, json;
    pb::LastResult result;
  };
  // Matching is exact: "success" maps to a result, while "Success" and text that is not JSON leave
  // the default. The last case shares the name state.pb but has a product, so the legacy file is
  // not used.
  const Case cases[] = {
      {"", "", R"({"lastResult":"success","lastSeenSequence":7})", pb::LAST_RESULT_UP_TO_DATE},
      {"", "", R"({"lastResult":"Success"})", pb::LAST_RESULT_UNSPECIFIED},
      {"", "", "not json", pb::LAST_RESULT_UNSPECIFIED},
      {"zub", "", R"({"lastResult":"success"})", pb::LAST_RESULT_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    zub::scratch::ScratchDir dir;
    const std::string data = dir / "data";
    WriteText(data + "/state.json", c.json);
    Store store({data, c.product, c.channel});
    auto state = store.loadState();
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_EQ(state->last_result(), c.result);
    EXPECT_TRUE(fs::exists(data + "/state.pb"));
    EXPECT_TRUE(fs::exists(data + "/state.json"));
    EXPECT_TRUE(fs::is_directory(data + "/plans"));
    EXPECT_TRUE(fs::is_directory(data + "/sessions"));
    EXPECT_EQ(ModeOf(data + "/state.pb") & 0777, 0644u & ~umask(umask(0)));
    // Once the new file exists the legacy one is never read again.
    WriteText(data + "/state.json", R"({"lastResult":"applied"})");
    EXPECT_EQ(store.loadState()->last_result(), c.result);
  }
}

TEST(UpdaterStore, UndecodableStateIsAnErrorAndKept) {
  zub::scratch::ScratchDir dir;
  // In protobuf's encoding 0x08 opens a varint field, and the file ends before its value, so the
  // parse fails.
  WriteText(dir / "state-p-c.pb", "\x08");
  Store store({dir.path(), "p", "c"});
  auto state = store.loadState();
  ASSERT_FALSE(state.ok());
  // Still one byte: the failed load did not put a fresh state in its place.
  EXPECT_EQ(fs::file_size(dir / "state-p-c.pb"), 1u);
}

TEST(UpdaterStore, EnsureFailsOnEmptyDataDir) {
  Store store({"", "p", "c"});
  EXPECT_TRUE(store.ensure());
  // loadState calls ensure first, so it fails before it reads or writes any state file.
  EXPECT_FALSE(store.loadState().ok());
}

TEST(UpdaterStore, PlansAndSessionsRoundTrip) {
  zub::scratch::ScratchDir dir;
  Store store({dir.path(), "p", "c"});
  pb::UpdatePlan plan;
  plan.set_plan_id(newID("plan"));
  plan.set_code(42);
  // ensure() has not been called; the write itself makes the "plans" folder.
  ASSERT_FALSE(store.savePlan(plan));
  EXPECT_EQ(store.planPath(plan.plan_id()), dir / ("plans/" + plan.plan_id() + ".pb"));
  auto loaded = store.loadPlan(plan.plan_id());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->code(), 42);

  pb::ApplySessionRecord session;
  session.set_session_id(newID("sess"));
  session.set_phase(pb::SESSION_PHASE_COPYING);
  ASSERT_FALSE(store.saveSession(session));
  EXPECT_EQ(store.loadSession(session.session_id())->phase(), pb::SESSION_PHASE_COPYING);

  // This id is well formed, so kNotFound comes from the failed open and not from the id check.
  auto missing = store.loadPlan("plan-0000000000000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kNotFound));
}

TEST(UpdaterStore, IdsThatAreNotPlainFileNamesNameMissingRecords) {
  zub::scratch::ScratchDir dir;
  Store store({dir.path(), "p", "c"});
  // A real record that a path-shaped id would reach.
  pb::UpdatePlan plan;
  plan.set_plan_id("x");
  ASSERT_FALSE(store.savePlan(plan));
  // The length 3 keeps the NUL and the "y"; without it the text would end at "x", which is a valid
  // id with a saved plan. "../plans/x" would lead back to that same plan.
  const std::string ids[] = {"../plans/x", "", ".", "..", "a/b", "a\\b", std::string("x\0y", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto loaded = store.loadPlan(id);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().Is(kNotFound));
    EXPECT_FALSE(store.loadSession(id).ok());
    EXPECT_FALSE(store.stagingDir(id).ok());
    pb::UpdatePlan bad;
    bad.set_plan_id(id);
    // A bad id is refused on saving as well, so no file is written under it.
    EXPECT_TRUE(store.savePlan(bad));
  }
  EXPECT_EQ(*store.stagingDir("plan-1"), dir / "staging/plan-1");
}

TEST(UpdaterStore, NewIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newID("plan");
    // Five characters of "plan-" and 16 hexadecimal digits make 21.
    ASSERT_EQ(id.size(), 21u);
    EXPECT_EQ(id.substr(0, 5), "plan-");
    // The search starts at index 5, after the prefix, whose letters are not all hexadecimal
    // digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(newID("sess").substr(0, 5), "sess-");
}

TEST(UpdaterStore, PlanKeyLengthsAndMode) {
  struct Case {
    int stored;  // -1: no file
    bool kept;
  };
  // Only exactly 32 bytes count as a key: 31 and 33 test both sides of the length, and 0 is a file
  // that exists but is empty.
  for (const Case c :
       {Case{-1, false}, Case{0, false}, Case{31, false}, Case{32, true}, Case{33, false}}) {
    SCOPED_TRACE(c.stored);
    zub::scratch::ScratchDir dir;
    const std::string path = dir / "plan.key";
    const std::string old(c.stored < 0 ? 0 : c.stored, 'k');
    if (c.stored >= 0) WriteText(path, old);
    Store store({dir.path(), "", ""});
    auto key = store.planKey();
    ASSERT_TRUE(key.ok()) << key.error().text();
    ASSERT_EQ(key->size(), 32u);
    // With no file `old` is empty, so it can never equal a 32-byte key and the comparison still
    // holds for that case.
    EXPECT_EQ(*key == old, c.kept);
    EXPECT_EQ(fs::file_size(path), 32u);
    // A kept key is not rewritten and still has the mode WriteText gave it, so the mode is checked
    // only for a new one.
    if (!c.kept) {
      EXPECT_EQ(ModeOf(path), 0600u);
    }
    EXPECT_EQ(*store.planKey(), *key);  // stable once written
  }
}

TEST(UpdaterStore, AtomicWriteReplacesLeftoverTemporaryFile) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "sub/dir/plan.key";
  const std::string tmp = temporaryPathOf(path);
  EXPECT_EQ(tmp, path + ".tmp-" + std::to_string(::getpid()));
  // An earlier failed write of this process id left a world-readable
  // temporary file behind.
  WriteText(tmp, std::string(100, 'x'));
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  ASSERT_FALSE(atomicWrite(path, "secret", 0600));
  // The leftover had mode 0666, so 0600 shows that a new file was created and the old one not
  // reused.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
  EXPECT_EQ(ModeOf(dir / "sub") & 0777, 0755u & ~umask(umask(0)));

  // A link planted as the temporary file is not followed.
  const std::string target = dir / "target";
  WriteText(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
  ASSERT_FALSE(atomicWrite(path, "again", 0600));
  // atomicWrite unlinks the link itself and creates a new file under that name, so the text behind
  // the link stays.
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  // A write that cannot be renamed into place leaves no temporary file.
  const std::string folder = dir / "a-folder";
  WriteText(folder + "/inside", "x");
  // Here the bytes are written in full and only the rename fails, because a file cannot replace a
  // directory. That reaches the cleanup after the last step.
  EXPECT_TRUE(atomicWrite(folder, "y", 0644));
  EXPECT_FALSE(fs::exists(temporaryPathOf(folder)));
}

// The mode given is the mode the file gets, whatever the umask: a file
// written back with an old file's mode must come back exactly.
TEST(UpdaterStore, AtomicWriteSetsTheModeExactly) {
  zub::scratch::ScratchDir dir;
  struct Case {
    mode_t umask;
    mode_t mode;
    mode_t want;
  };
  // Under umask 022 an open with 0664 gives 0664 & ~022 = 0644, and fchmod brings it back to 0664.
  // From 04755 the set-user-ID bit is dropped because only the bits in 0777 are kept.
  const Case cases[] = {
      {022, 0664, 0664}, {077, 0666, 0666}, {077, 0640, 0640},
      {027, 0755, 0755}, {0, 0600, 0600},   {0, 04755, 0755},  // never more than 0777
  };
  const mode_t saved = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    ::umask(c.umask);
    // The cases share one path, so from the second on the write replaces a file, mostly one of
    // another mode, and must not take that mode over.
    const std::string path = dir / "file";
    ASSERT_FALSE(atomicWrite(path, "x", c.mode));
    EXPECT_EQ(ModeOf(path), c.want);
  }
  ::umask(saved);
}

// A temporary file names its writer: a leftover goes once its writer has
// ended, and another process's write in flight stays.
TEST(UpdaterStore, RemoveDeadTemporariesKeepsALiveWritersFile) {
  zub::scratch::ScratchDir dir;
  // The child exits at once and is then reaped. The waitpid is needed because a child that has
  // ended still holds its process id until it is waited for.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // This child sleeps in pause() and so stays a live writer until it is killed at the end of the
  // test.
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string path = dir / "baseline.pb";
  const std::string live = path + ".tmp-" + std::to_string(writer);
  const std::string dead = path + ".tmp-" + std::to_string(ended);
  const std::string own = temporaryPathOf(path);  // no write of ours is in flight
  // The live writer's file has a well-formed name and stays because its process runs. The others
  // fail the name checks: no "-" after ".tmp", letters among the digits, no digits, another file's
  // name, and the target itself.
  const std::string kept[] = {live,
                              path + ".tmp",
                              path + ".tmp-12ab",
                              path + ".tmp-",
                              dir / ("other.pb.tmp-" + std::to_string(ended)),
                              path};
  for (const std::string& file : kept) WriteText(file, "x");
  WriteText(dead, "x");
  WriteText(own, "x");
  removeDeadTemporaries(path);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(own));
  for (const std::string& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

TEST(UpdaterStore, AtomicWriteErrorsAreValidUtf8) {
  zub::scratch::ScratchDir dir;
  WriteText(dir / "\xFF", "");  // a file where a directory must go
  // The parent of the target is a regular file, so makeDirs fails with ENOTDIR and puts the path
  // with its invalid byte into the error.
  const Error err = atomicWrite(dir / "\xFF/state.pb", "x", 0644);
  ASSERT_TRUE(err);
  // EF BF BD is U+FFFD in UTF-8, the replacement character that stands in for the invalid byte.
  EXPECT_NE(err.text().find("\xEF\xBF\xBD"), std::string::npos) << err.text();
}

class UpdaterLatestSession : public testing::Test {
 protected:
  // Without has_start the field started_at stays unset and `started` is ignored.
  void Save(const std::string& id, int64_t started, bool has_start = true) {
    pb::ApplySessionRecord r;
    r.set_session_id(id);
    if (has_start) r.mutable_started_at()->set_seconds(started);
    ASSERT_FALSE(store_.saveSession(r));
  }
  zub::scratch::ScratchDir dir_;
  // Must be declared after dir_, since members are initialised in order and this one reads the
  // path of dir_.
  Store store_{{dir_.path(), "p", "c"}};
};

TEST_F(UpdaterLatestSession, MissingDirectoryIsNone) {
  // Nothing has been saved and ensure() has not run, so "sessions" does not exist; that gives an
  // empty list, not an error.
  auto latest = store_.latestSession();
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(latest->has_value());
}

TEST_F(UpdaterLatestSession, OnlyLeftoversIsNone) {
  // This name fails the ".pb" suffix check; the next one passes it but is a directory. Neither is
  // ever loaded.
  WriteText(dir_ / "sessions/a.pb.tmp", "");
  fs::create_directories(dir_ / "sessions/b.pb");
  auto latest = store_.latestSession();
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(latest->has_value());
}

TEST_F(UpdaterLatestSession, LatestStartWinsAndTiesGoToTheFirstName) {
  Save("sess-b", 100);
  Save("sess-c", 100);
  Save("sess-a", 50);
  Save("sess-z", 0, /*has_start=*/false);
  WriteText(dir_ / "sessions/sess-0.pb", "\x08");  // does not decode: skipped
  auto latest = store_.latestSession();
  ASSERT_TRUE(latest.ok());
  ASSERT_TRUE(latest->has_value());
  // sess-b and sess-c tie at 100 and the smaller id wins. sess-a at 50 and sess-z, read as 0,
  // started earlier.
  EXPECT_EQ((*latest)->session_id(), "sess-b");

  // One second later is enough to win, although "sess-d" sorts after the tied names.
  Save("sess-d", 101);
  EXPECT_EQ((*store_.latestSession())->session_id(), "sess-d");
}

TEST_F(UpdaterLatestSession, NoStartTimeCountsAsEpoch) {
  Save("sess-b", 0, /*has_start=*/false);
  // Five seconds before the epoch is earlier than the 0 that sess-b reads as, so the time decides
  // and the names are not compared.
  Save("sess-c", -5);
  EXPECT_EQ((*store_.latestSession())->session_id(), "sess-b");
}

}  // namespace
}  // namespace quorix::updater
