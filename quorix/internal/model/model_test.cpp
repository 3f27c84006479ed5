/*
 * Checks file name rules, file digests and the selector map against real inputs. Names run through
 * a table of exact error texts, so both the rule that fires and its wording are pinned. Digest
 * cases write files to a temporary directory, with sizes chosen to reach both the single-threaded
 * and the two-threaded read path.
 */
#include "quorix/internal/model/model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "quorix/sha256/sha256.h"

namespace quorix::model {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ModelCheckFilename, RulesInOrder) {
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  };
  // Several names break more than one rule, and the expected text shows which check comes first:
  // ".." also contains '..', yet the test for a whole name of "." or ".." answers before the
  // substring test.
  const Case cases[] = {
      {"", "filename must be a non-empty string"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "filename exceeds 255 characters: \"" + std::string(256, 'a') + "\""},
      // the limit counts bytes: 128 two-byte characters are 256 bytes
      {Repeat("\xc3\xa9", 128),
       "filename exceeds 255 characters: \"" + Repeat("\xc3\xa9", 128) + "\""},
      {"a/b", "filename must not contain a path separator: \"a/b\""},
      {"a\\b", "filename must not contain a path separator: \"a\\\\b\""},
      {".", "filename must not be \".\""},
      {"..", "filename must not be \"..\""},
      {"a..b", "filename must not contain '..': \"a..b\""},
      {".hidden", ""},
      {"tab\there", "filename must not contain control characters: \"tab\\there\""},
      {"del\x7f", "filename must not contain control characters: \"del\\x7f\""},
      {"bad\xff.bin", ""},  // an undecodable byte is the replacement character
      {"con.txt", "filename is a reserved device name on Windows: \"con.txt\""},
      {"Aux", "filename is a reserved device name on Windows: \"Aux\""},
      {"lpt9.log", "filename is a reserved device name on Windows: \"lpt9.log\""},
      {"NUL.tar.gz", "filename is a reserved device name on Windows: \"NUL.tar.gz\""},
      {"console.txt", ""},
      {"com10", ""},
      {"nul_", ""},
      {"更新.txt", ""},
  };
  for (const auto& c : cases) {
    const Error err = CheckFilename(c.name);
    EXPECT_EQ(err.text(), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_TRUE(err.Is(kValidationErrorKind)) << c.name;
    }
  }
}

TEST(ModelSha256File, DigestAndSize) {
  char dir[] = "/tmp/model-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `dir` has to be a writable array and holds the real path
  // afterwards.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string empty = std::string(dir) + "/empty";
  const std::string abc = std::string(dir) + "/abc";
  const std::string big = std::string(dir) + "/big";
  std::ofstream(empty).close();
  std::ofstream(abc) << "abc";
  {
    // The inner scope closes the stream, which flushes the data to disk before the file is hashed.
    std::ofstream out(big, std::ios::binary);
    out << std::string(3 << 20, 'x');  // crosses several read buffers
  }
  auto e = Sha256File(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(e->size, 0);
  auto a = Sha256File(abc);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(a->size, 3);
  auto b = Sha256File(big);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size, 3 << 20);
  // Compares with a one-shot hash of the same bytes, which tests the reading loop; the fixed
  // digests above pin the algorithm itself.
  EXPECT_EQ(b->sha256, sha256::Hex(std::string(3 << 20, 'x')));
  // Large files are read on a second thread while being hashed.
  const std::string huge = std::string(dir) + "/huge";
  {
    std::ofstream out(huge, std::ios::binary);
    // Each MiB gets its own letter, 'a' to 'u', so buffers hashed twice or out of order would
    // change the digest. At 21 MiB plus 4 bytes the file passes the 8 MiB threshold, and 1 MiB
    // reads go round the four slots several times.
    for (int i = 0; i < 21; ++i) out << std::string(1 << 20, static_cast<char>('a' + i));
    out << "tail";
  }
  std::string expected;
  for (int i = 0; i < 21; ++i) expected += std::string(1 << 20, static_cast<char>('a' + i));
  expected += "tail";
  auto h = Sha256File(huge);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->size, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(h->sha256, sha256::Hex(expected));
  auto missing = Sha256File(std::string(dir) + "/missing");
  ASSERT_FALSE(missing.ok());
  // PathError lower-cases the first letter of the system's reason, hence "no" and not "No".
  EXPECT_NE(missing.error().text().find("no such file"), std::string::npos);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(ModelSelectorsToMap, LaterWinsAndEmptyKeysAreIgnored) {
  wux::v2::Artifact a;
  auto add = [&](const char* k, const char* v) {
    auto* s = a.add_selectors();
    s->set_key(k);
    s->set_value(v);
  };
  add("os", "windows");
  add("", "ignored");
  add("os", "macos");
  add("arch", "");
  // The second "os" replaces "windows", while "arch" stays in the map because an empty value,
  // unlike an empty key, is kept.
  const Selectors want{{"os", "macos"}, {"arch", ""}};
  EXPECT_EQ(SelectorsToMap(a.selectors()), want);
}

}  // namespace
}  // namespace quorix::model
