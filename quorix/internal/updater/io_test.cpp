/*
 * Fills scratch directories with matching and other entries and checks which names the listings
 * return, in what order, and how a missing directory differs from one that cannot be listed.
 */
#include "quorix/internal/updater/io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/scratch/scratch_dir.h"

namespace quorix::updater {
namespace {

namespace fs = std::filesystem;

TEST(RecordListing, NamesEndingInPbFilesAndDirectoriesAlike) {
  zub::scratch::ScratchDir dir;
  for (const char* file : {"b.pb", "a.pb", "notes.txt", "c.pb.tmp", ".pb", "B.pb"}) {
    std::ofstream(dir / file) << "x";
  }
  fs::create_directory(dir / "x.pb");
  fs::create_directory(dir / "y");

  auto sorted = listDir(dir.path());
  ASSERT_TRUE(sorted.ok());
  // "c.pb.tmp" is left out because the ending must come last, and ".pb" becomes the empty name. In
  // byte order "B" (0x42) sorts before "a" (0x61).
  EXPECT_EQ(*sorted, (std::vector<std::string>{"", "B", "a", "b", "x"}));
  auto unsorted = readNames(dir.path());
  ASSERT_TRUE(unsorted.ok());
  // Only the count is checked, as the listing order is up to the file system.
  EXPECT_EQ(unsorted->size(), 5u);

  auto missing = listDir(dir / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  auto not_a_dir = listDir(dir / "notes.txt");
  ASSERT_FALSE(not_a_dir.ok());
  EXPECT_NE(not_a_dir.error().text().find("notes.txt"), std::string::npos);
}

TEST(RecordListing, PlanIdsOfAStore) {
  zub::scratch::ScratchDir dir;
  EXPECT_TRUE(osReadPlanIDs({dir.path(), "p", "c"}).empty());
  fs::create_directory(dir / "plans");
  std::ofstream(dir / "plans/plan-2.pb") << "x";
  std::ofstream(dir / "plans/plan-1.pb") << "x";
  EXPECT_EQ(osReadPlanIDs({dir.path(), "p", "c"}),
            (std::vector<std::string>{"plan-1", "plan-2"}));
  // "plans" that cannot be listed counts as no plans.
  std::ofstream(dir / "file") << "x";
  // The data directory is a regular file here, so opening a path below it fails with ENOTDIR, not
  // ENOENT.
  EXPECT_TRUE(osReadPlanIDs({dir / "file", "p", "c"}).empty());
}

}  // namespace
}  // namespace quorix::updater
