/*
 * Runs the library functions against real directories and JSON files in a scratch install root,
 * and compares the results with exact file text, paths and error messages. Version makes a version
 * directory with or without its meta file, writeActive or Put sets the pointer, and Remaining
 * reads back what pruning left. The last test goes through the request handlers instead and checks
 * the single event of each call, with a live process as the holder of the apply lock.
 */
#include "quorix/internal/updater/library.h"

#include <gtest/gtest.h>

#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/apply_test_support.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

// The test framework builds a new fixture for each test, so each starts with an install root of
// its own.
class Library : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.path(); }
  std::string At(const std::string& rel) const { return joinPath(Root(), rel); }
  void Version(const std::string& name, std::optional<int64_t> code = std::nullopt,
               const std::string& exe = "") {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
    // succeeded.
    ASSERT_FALSE(makeDirs(At("versions/" + name)));
    if (code) {
      ASSERT_FALSE(
          writeVersionMeta(At("versions/" + name), {*code, "v" + name, "versions/" + name, exe}));
    }
  }
  std::vector<std::string> Remaining() const {
    std::vector<std::string> out;
    const pb::InstalledList list = listInstalled(Root());
    for (const auto& v : list.versions()) out.push_back(v.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  zub::scratch::ScratchDir dir_;
};

TEST_F(Library, FilesAreIndentedEscapedAndLeaveOutEmptyTexts) {
  ASSERT_FALSE(writeActive(Root(), {5, "1<2>&3", "versions/a", "", ""}));
  EXPECT_EQ(Slurp(At("active.json")),
            "{\n  \"code\": 5,\n  \"version\": \"1\\u003c2\\u003e\\u00263\",\n"
            "  \"path\": \"versions/a\"\n}\n");
  EXPECT_EQ(ModeOf(At("active.json")), 0644u);
  ASSERT_FALSE(writeActive(Root(), {6, "b", "versions/b", "versions/b/zub", "versions/a"}));
  EXPECT_EQ(Slurp(At("active.json")),
            "{\n  \"code\": 6,\n  \"version\": \"b\",\n  \"path\": \"versions/b\",\n"
            "  \"executable\": \"versions/b/zub\",\n  \"previous\": \"versions/a\"\n}\n");
}

TEST_F(Library, ReadersAreLenientAboutKeysButNotAboutShapes) {
  struct Case {
    const char* text;
    std::optional<int64_t> code;  // none: counts as absent
  };
  // The same text goes into both files, since both readers follow the same rules. Keys match in
  // any letter case and unknown ones are ignored. "{}" is present with code 0, which is not the
  // same as absent.
  const Case cases[] = {
      {"{\"CODE\": 7, \"Path\": \"versions/x\", \"other\": [1]}", 7},
      {"{}", 0},
      {"[1, 2]", std::nullopt},
      {"{\"code\": \"7\"}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Put(At("active.json"), c.text);
    Put(At("v/quorix-version.json"), c.text);
    const auto pointer = readActive(Root());
    const auto meta = readVersionMeta(At("v"));
    ASSERT_EQ(pointer.has_value(), c.code.has_value());
    ASSERT_EQ(meta.has_value(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(pointer->code, *c.code);
      EXPECT_EQ(meta->code, *c.code);
    }
  }
  ::unlink(At("active.json").c_str());
  EXPECT_FALSE(readActive(Root()));
}

TEST_F(Library, VersionDirectoryNames) {
  EXPECT_EQ(*versionDirName("1.14.0/beta", 1), "1.14.0_beta");
  EXPECT_EQ(*versionDirName("", 42), "code-42");
  EXPECT_EQ(*versionDirName("../x", 1), ".._x");
  // The length 3 is given because the literal alone would end at the NUL byte and test "a"
  // instead.
  for (const std::string& bad :
       std::vector<std::string>{".", "..", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(versionDirName(bad, 1).ok()) << bad;
  }
}

TEST_F(Library, ListingNamesEveryVersionDirectory) {
  // The directories differ in where their code comes from: the meta file for the first two, which
  // share code 10, the name for code-42 and code-+7, and nothing for the rest, which list as 0.
  Version("1.0.0", 10, "versions/1.0.0/zub");
  Version("copy", 10);
  Version("code-42");
  Version("code-+7");
  Version("code-x");
  Version("42");
  Version("pointed");
  Put(At("versions/file"), "not a directory");
  ASSERT_FALSE(writeActive(Root(), {10, "1.0.0", "versions/1.0.0", "", ""}));

  auto list = listInstalled(Root());
  EXPECT_EQ(list.active_code(), 10);
  std::vector<std::tuple<std::string, int64_t, bool>> got;
  for (const auto& v : list.versions()) got.emplace_back(v.path(), v.code(), v.active());
  // Sorted by code, then by name for equal codes. Both directories with code 10 are active, since
  // the mark goes by code and not by the pointer's path.
  const std::vector<std::tuple<std::string, int64_t, bool>> want = {
      {"versions/42", 0, false},      {"versions/code-x", 0, false}, {"versions/pointed", 0, false},
      {"versions/code-+7", 7, false}, {"versions/1.0.0", 10, true},  {"versions/copy", 10, true},
      {"versions/code-42", 42, false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(list.versions(4).executable(), "versions/1.0.0/zub");

  // A directory the pointer names lists with the pointer's description.
  ASSERT_FALSE(writeActive(Root(), {99, "9.9", "versions/pointed", "versions/pointed/z", ""}));
  list = listInstalled(Root());
  EXPECT_EQ(list.versions(list.versions_size() - 1).path(), "versions/pointed");
  EXPECT_EQ(list.versions(list.versions_size() - 1).version(), "9.9");
  EXPECT_TRUE(list.versions(list.versions_size() - 1).active());

  zub::scratch::ScratchDir empty;
  EXPECT_EQ(listInstalled(empty.path()).versions_size(), 0);
}

TEST_F(Library, SwitchAndRollback) {
  Version("a", 3, "versions/a/zub");
  Version("b", 7, "versions/b/zub");
  // This call and the next fail before writing, so the first switch below still finds no pointer
  // and records an empty previous.
  EXPECT_EQ(switchActive(Root(), 5).text(), "code 5 is not installed");
  EXPECT_EQ(rollbackActive(Root()).text(), "no previous version to roll back to");

  ASSERT_FALSE(switchActive(Root(), 3));
  EXPECT_EQ(readActive(Root())->previous, "");
  ASSERT_FALSE(switchActive(Root(), 7));
  EXPECT_EQ(readActive(Root())->path, "versions/b");
  EXPECT_EQ(readActive(Root())->previous, "versions/a");

  // Rollback swaps path and previous, so it goes from b to a, and a second one returns to b. Code
  // and executable come from the meta file of the version returned to.
  ASSERT_FALSE(rollbackActive(Root()));
  auto p = readActive(Root());
  EXPECT_EQ(std::tie(p->code, p->path, p->previous, p->executable),
            std::make_tuple(int64_t{3}, std::string("versions/a"), std::string("versions/b"),
                            std::string("versions/a/zub")));
  ASSERT_FALSE(rollbackActive(Root()));
  p = readActive(Root());
  EXPECT_EQ(std::tie(p->code, p->path, p->previous),
            std::make_tuple(int64_t{7}, std::string("versions/b"), std::string("versions/a")));

  // Switching to the version already active still records its own path as previous.
  ASSERT_FALSE(switchActive(Root(), 7));
  EXPECT_EQ(readActive(Root())->previous, "versions/b");
}

TEST_F(Library, RollbackWithoutTheVersionFileOrTheDirectory) {
  // This directory has no meta file, and versions/new is not created. The first rollback passes
  // because only the directory it goes to is checked.
  Version("old");
  ASSERT_FALSE(
      writeActive(Root(), {8, "new", "versions/new", "versions/new/bin/zub", "versions/old"}));
  ASSERT_FALSE(rollbackActive(Root()));
  auto p = readActive(Root());
  // Code and version fall back to 0 and empty, and the executable is the file name zub put
  // directly below versions/old, without the bin folder.
  EXPECT_EQ(std::tie(p->code, p->version, p->executable, p->previous),
            std::make_tuple(int64_t{0}, std::string(), std::string("versions/old/zub"),
                            std::string("versions/new")));

  const std::string before = Slurp(At("active.json"));
  ASSERT_FALSE(removeAll(At("versions/new")));
  // The pointer now leads back to versions/new, which does not exist, and the refusal must come
  // before anything is written.
  EXPECT_EQ(rollbackActive(Root()).text(), "previous version directory missing");
  EXPECT_EQ(Slurp(At("active.json")), before);
}

TEST_F(Library, PruningTable) {
  struct Case {
    const char* name;
    int retain;
    std::vector<int64_t> reserved;
    std::optional<ActivePointer> pointer;
    std::string new_path;
    std::vector<std::string> want;
  };
  const ActivePointer pointer{9, "1.9.0", "versions/1.9.0", "", "versions/1.8.0"};
  const ActivePointer newest{10, "1.10.0", "versions/1.10.0", "", ""};
  // In the first case the pointer, its previous and the new version already make three, so retain
  // 2 adds nothing and 1.7.0 goes. In the fourth, pointer and new path are the same, so one path
  // is kept and the walk adds 1.9.0 and 1.8.0 to reach 3.
  const Case cases[] = {
      {"the kept set is already full",
       2,
       {},
       pointer,
       "versions/1.10.0",
       {"versions/1.10.0", "versions/1.8.0", "versions/1.9.0"}},
      {"retain 1 drops the previous",
       1,
       {},
       pointer,
       "versions/1.10.0",
       {"versions/1.10.0", "versions/1.9.0"}},
      {"unless its code is reserved",
       1,
       {8},
       pointer,
       "versions/1.10.0",
       {"versions/1.10.0", "versions/1.8.0", "versions/1.9.0"}},
      {"walk by name, descending",
       3,
       {},
       newest,
       "versions/1.10.0",
       {"versions/1.10.0", "versions/1.8.0", "versions/1.9.0"}},
      {"retain 0 means 2", 0, {}, newest, "versions/1.10.0", {"versions/1.10.0", "versions/1.9.0"}},
      {"reserved 0 protects nothing", 1, {0}, newest, "versions/1.10.0", {"versions/1.10.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(removeAll(At("versions")));
    Version("1.10.0", 10);
    Version("1.9.0", 9);
    Version("1.8.0", 8);
    Version("1.7.0");  // no version file: its code counts as 0
    pruneVersions(Root(), c.retain, c.reserved, c.new_path, c.pointer);
    EXPECT_EQ(Remaining(), c.want);
  }
}

pb::UpdaterRequest LibraryRequest(const std::string& root) {
  pb::UpdaterRequest r;
  // The data directory stays empty, so the handlers skip the recovery of an interrupted apply.
  r.mutable_runtime()->mutable_install()->set_install_root(root);
  return r;
}

TEST_F(Library, Operations) {
  Version("a", 3);
  Version("b", 7);
  const pb::UpdaterRequest none;
  const auto request = LibraryRequest(Root());
  const auto failure = [](const std::vector<pb::UpdaterEvent>& events) {
    EXPECT_EQ(events.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list must be caught before events[0] is read.
    return events.empty() ? pb::Error() : events[0].failed().error();
  };

  auto e = failure(EventsOf([&](Engine& en) { return handleListInstalled(en, none); }));
  EXPECT_EQ(std::make_tuple(e.code(), e.message()),
            std::make_tuple(pb::ERROR_CODE_PROFILE_INVALID, std::string("installRoot required")));
  // An untouched op has code 0, which is refused like a missing op.
  pb::SwitchActiveOp zero;
  e = failure(EventsOf([&](Engine& en) { return handleSwitchActive(en, request, &zero); }));
  EXPECT_EQ(e.message(), "code required");
  e = failure(EventsOf([&](Engine& en) { return handleSwitchActive(en, request, nullptr); }));
  EXPECT_EQ(e.message(), "code required");

  pb::SwitchActiveOp five, seven;
  five.set_code(5);
  seven.set_code(7);
  e = failure(EventsOf([&](Engine& en) { return handleSwitchActive(en, request, &five); }));
  EXPECT_EQ(std::make_tuple(e.code(), e.retryable(), e.message()),
            std::make_tuple(pb::ERROR_CODE_SELECTOR_NO_MATCH, false,
                            std::string("code 5 is not installed")));
  e = failure(EventsOf([&](Engine& en) { return handleRollback(en, request); }));
  EXPECT_EQ(std::make_tuple(e.code(), e.message()),
            std::make_tuple(pb::ERROR_CODE_ROLLBACK_REJECTED,
                            std::string("no previous version to roll back to")));

  auto events = EventsOf([&](Engine& en) { return handleSwitchActive(en, request, &seven); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].result().has_ok());
  // The lock must be gone once the call returns, or the next change would find the root occupied.
  EXPECT_FALSE(Exists(At(".quorix-apply.lock")));

  events = EventsOf([&](Engine& en) { return handleListInstalled(en, request); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].installed().active_code(), 7);
  EXPECT_EQ(events[0].installed().versions_size(), 2);

  // While an apply holds the install root, neither switch nor rollback runs.
  LiveProcess holder;
  // The lock names a process that is really running, so it counts as held and both changes are
  // refused as retryable.
  Put(At(".quorix-apply.lock"),
      "{\"sessionId\":\"sess-x\",\"pid\":" + std::to_string(holder.pid()) + "}\n");
  const std::string busy = "apply already running (pid " + std::to_string(holder.pid()) + ")";
  e = failure(EventsOf([&](Engine& en) { return handleSwitchActive(en, request, &seven); }));
  EXPECT_EQ(std::make_tuple(e.code(), e.retryable(), e.message()),
            std::make_tuple(pb::ERROR_CODE_OCCUPIED, true, busy));
  e = failure(EventsOf([&](Engine& en) { return handleRollback(en, request); }));
  EXPECT_EQ(std::make_tuple(e.code(), e.retryable(), e.message()),
            std::make_tuple(pb::ERROR_CODE_OCCUPIED, true, busy));
  EXPECT_EQ(readActive(Root())->code, 7);
}

}  // namespace
}  // namespace quorix::updater
