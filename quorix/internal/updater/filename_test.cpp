/*
 * Checks ValidateArtifactFilename against a table of names and the exact error text each gives,
 * then lastSegment with and without a slash. Comparing the whole text shows which rule fired first
 * when a name breaks several.
 */
#include "quorix/internal/updater/filename.h"

#include <gtest/gtest.h>

#include <string>

namespace quorix::updater {
namespace {

TEST(ArtifactFilename, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  };
  // A device name must match the whole stem: "COM10" passes, while "aux." has the stem "aux" and
  // fails. The order of checks shows in "/a\0", reported as absolute before its NUL is looked for,
  // and in "a/../con", which stops at "..". Leading dots count only at the start of the whole
  // name, so "a/..data" passes.
  const Case cases[] = {
      {"a/b.zip", ""},
      {"zub-1.2.0.pkg", ""},
      {"CONSOLE.txt", ""},
      {"COM10", ""},
      {"x/LPT0", ""},
      {"a..b", ""},
      {"", "empty artifact filename"},
      {"/a", "absolute artifact filename"},
      {"\\a", "absolute artifact filename"},
      {"D:a", "absolute artifact filename"},
      {"a\\..\\b", "illegal path segment \"..\""},
      {std::string("a\0b", 3), "NUL in artifact filename"},
      {std::string("/a\0", 3), "absolute artifact filename"},
      {"a//b", "illegal path segment \"\""},
      {"a/", "illegal path segment \"\""},
      {"./a", "illegal path segment \".\""},
      {"a/..", "illegal path segment \"..\""},
      {"con", "reserved artifact filename \"con\""},
      {"Com1.txt", "reserved artifact filename \"Com1.txt\""},
      {"x/nul.tar.gz", "reserved artifact filename \"nul.tar.gz\""},
      {"aux.", "reserved artifact filename \"aux.\""},
      {"a/../con", "illegal path segment \"..\""},
      {"..data", "artifact filename escapes directory"},
      {"...", "artifact filename escapes directory"},
      {"a/..data", ""},
      {"\"q\".zip/./x", "illegal path segment \".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateArtifactFilename(c.name).text(), c.error);
  }
}

TEST(ArtifactFilename, LastSegment) {
  EXPECT_EQ(lastSegment("sub/zub-1.2.0.pkg"), "zub-1.2.0.pkg");
  EXPECT_EQ(lastSegment("zub.pkg"), "zub.pkg");
}

}  // namespace
}  // namespace quorix::updater
