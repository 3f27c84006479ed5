/*
 * Runs copyFile and moveFile on real files in a scratch directory, then reads back content and
 * mode. The first test stays within that directory; the second goes to another file system and
 * back, where a plain rename cannot do the work.
 */
#include "quorix/internal/updater/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorix/internal/updater/apply_test_support.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

TEST(FileOps, CopyKeepsPermissionBitsAndNeverFollowsALink) {
  zub::scratch::ScratchDir dir;
  // The set-user-ID bit is dropped, so 04755 arrives as 0755, and a source with no permission bits
  // gives a copy with 0644.
  const struct {
    unsigned source_mode;
    unsigned want;
  } cases[] = {{0755, 0755}, {0600, 0600}, {04755, 0755}, {0, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_mode);
    Put(dir / "src", "content");
    ::chmod((dir / "src").c_str(), c.source_mode);
    ::unlink((dir / "deep/dst").c_str());
    // Nothing here creates "deep", so the first copy has to make it. An Error is true when it
    // holds a failure.
    ASSERT_FALSE(copyFile(dir / "src", dir / "deep/dst"));
    EXPECT_EQ(Slurp(dir / "deep/dst"), "content");
    EXPECT_EQ(ModeOf(dir / "deep/dst"), c.want);
  }
  Put(dir / "victim", "untouched");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(copyFile(dir / "src", dir / "link"));
  EXPECT_EQ(Slurp(dir / "victim"), "untouched");
  EXPECT_TRUE(copyFile(dir / "missing", dir / "x").text().starts_with("open "));
}

TEST(FileOps, MoveAcrossFileSystems) {
  struct stat shm {
  }, tmp{};
  // With equal device numbers a rename would succeed and the copying path would go untested.
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  zub::scratch::ScratchDir dir;
  const std::string there = "/dev/shm/zub-move-" + std::to_string(::getpid());
  Put(dir / "a", "moved");
  ::chmod((dir / "a").c_str(), 0750);
  ASSERT_FALSE(moveFile(dir / "a", there));
  EXPECT_FALSE(Exists(dir / "a"));
  EXPECT_EQ(Slurp(there), "moved");
  EXPECT_EQ(ModeOf(there), 0750u);
  // The way back also clears /dev/shm, which lies outside the scratch directory.
  ASSERT_FALSE(moveFile(there, dir / "b"));
  EXPECT_EQ(Slurp(dir / "b"), "moved");
  EXPECT_FALSE(Exists(there));
  // The copy went through a temporary name, which is gone.
  EXPECT_FALSE(Exists(dir / (std::string("b") + kPartialSuffix)));
}

}  // namespace
}  // namespace quorix::updater
