/*
 * Tests archive checking, extraction and the relative path rules, with real zip files in a
 * temporary directory. Archives start as a builder that holds a file table and contents. A test
 * can change the table before the raw entries are made or change the entries afterwards, so that
 * table and zip disagree in one chosen way. The entries are then written as a zip and passed to
 * Inspect or Extract. Refusals are compared by their text, which also pins down which check
 * answers first when several could.
 */
#include "quorix/internal/payload/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "quorix/internal/model/model.h"
#include "testing/release_fixtures/payload_archive.h"

namespace quorix::payload {
namespace {

namespace fs = std::filesystem;
namespace fx = quorix::release_fixtures;
using fx::RawEntry;

// Each test gets a fresh directory, so counting its entries shows exactly what an extraction left
// behind.
class PayloadArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/payload-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// The cases depend on the order of these calls: raw entry 0 is the table, 1 is files/bin/tool and
// 2 is files/readme.txt, while files(1) in the table is readme.txt and scripts(0) is pre.sh.
// Adding or reordering members here means adjusting those indexes.
fx::PayloadBuilder Basic() {
  fx::PayloadBuilder b;
  b.File("bin/tool", "#!/bin/sh\necho tool\n", 0755).File("readme.txt", "hello");
  b.Script("pre.sh", "echo pre\n");
  return b;
}

// Returns the first match as a pointer into the vector, so it is valid only until the vector grows
// or shrinks. Callers use the result unchecked and must name an entry that exists.
RawEntry* Find(std::vector<RawEntry>& entries, const std::string& name) {
  for (auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

struct ArchiveCase {
  const char* name;
  // Runs when its case is reached and builds a new archive, so changes made for one case cannot
  // reach another.
  std::function<std::vector<RawEntry>()> make;
  std::string want;     // exact error text; empty: accepted
  bool prefix = false;  // `want` is only the start of the text
};

// Every case is inspected with an empty destination, so only the checks run. A refused case
// normally departs from a sound archive in one point, which ties the expected text to a single
// check.
TEST_F(PayloadArchive, ArchiveChecksTable) {
  const std::string dos_readme = "hello";
  const ArchiveCase cases[] = {
      {"well-formed", [] { return Basic().RawEntries(); }, ""},
      {"directory entries are ignored",
       [] {
         auto e = Basic().RawEntries();
         // A trailing slash alone marks this entry as a directory.
         e.push_back({"files/sub/", ""});
         RawEntry dir{"odd-dir", ""};
         // The Unix mode sits in the upper 16 bits of the attributes. Type 0040000 is a directory,
         // so the entry is skipped although its name has no trailing slash and would otherwise be
         // an unexpected top-level entry.
         dir.external_attributes = 0040755u << 16;
         e.push_back(dir);
         RawEntry dos_dir{"dos-dir", ""};
         dos_dir.creator = 0;
         // With creator 0 the attributes are read the DOS way, where bit 0x10 means directory.
         dos_dir.external_attributes = 0x10;
         e.push_back(dos_dir);
         return e;
       },
       ""},
      {"unexpected top-level entry",
       [] {
         auto e = Basic().RawEntries();
         e.push_back({"readme.txt", "x"});
         return e;
       },
       "unexpected payload entry \"readme.txt\""},
      {"prefixes compared with case",
       [] {
         auto e = Basic().RawEntries();
         e.push_back({"Files/readme.txt", "x"});
         return e;
       },
       "unexpected payload entry \"Files/readme.txt\""},
      {"undeclared content file",
       [] {
         auto e = Basic().RawEntries();
         e.push_back({"files/extra.bin", "x"});
         return e;
       },
       "payload entry \"files/extra.bin\" is not declared"},
      {"declared file absent",
       [] {
         auto e = Basic().RawEntries();
         // The table still declares the file, so the gap shows up from the table's side.
         e.erase(e.begin() + 2);  // files/readme.txt
         return e;
       },
       "payload is missing \"files/readme.txt\""},
      {"duplicate entry",
       [] {
         auto e = Basic().RawEntries();
         e.push_back(e[1]);
         return e;
       },
       "duplicate payload entry \"files/bin/tool\""},
      {"climbing name",
       [] {
         // There is no table in this archive, yet the name is what gets refused: names are checked
         // before the absence of files.pb is reported.
         return std::vector<RawEntry>{{"files/../evil", "x"}};
       },
       "invalid relative path \"../evil\""},
      {"climbing script name",
       [] {
         return std::vector<RawEntry>{{"scripts/a/../../x", "x"}};
       },
       "invalid relative path \"a/../../x\""},
      {"absolute after prefix",
       [] {
         // Once the prefix "files/" is taken off, "/etc/passwd" remains, which is absolute.
         return std::vector<RawEntry>{{"files//etc/passwd", "x"}};
       },
       "invalid relative path \"/etc/passwd\""},
      {"backslash",
       [] {
         // The name holds single backslashes; the quoted error text doubles them, and the C++
         // literal doubles them once more.
         return std::vector<RawEntry>{{"files/a\\..\\b", "x"}};
       },
       "invalid relative path \"a\\\\..\\\\b\""},
      {"top-level climb",
       [] {
         return std::vector<RawEntry>{{"../../etc/passwd", "x"}};
       },
       "unexpected payload entry \"../../etc/passwd\""},
      {"reserved device name",
       [] {
         // The extension does not lift the reservation, and the text names only the offending
         // segment, not the whole path.
         return std::vector<RawEntry>{{"files/sub/con.txt", "x"}};
       },
       "filename is a reserved device name on Windows: \"con.txt\""},
      {"link entry",
       [] {
         auto e = Basic().RawEntries();
         // File type 0120000 is a symbolic link; the content "hello" would be its target.
         Find(e, "files/readme.txt")->external_attributes = 0120777u << 16;
         return e;
       },
       "payload entry \"files/readme.txt\" is not a regular file"},
      {"no table",
       [] {
         auto e = Basic().RawEntries();
         e.erase(e.begin());
         return e;
       },
       "payload is missing files.pb"},
      {"table not decodable",
       [] {
         auto e = Basic().RawEntries();
         // Tag 0x0a opens field 1 and announces 9 bytes, but only the 5 of "short" follow, so
         // decoding runs off the end. The total is 7 bytes: tag, length and text.
         e[0].data = std::string(
             "\x0a\x09"
             "short",
             7);
         return e;
       },
       "decode files.pb: ", true},
      {"schema with trailing blank",
       [] {
         auto b = Basic();
         // The schema is compared exactly, without trimming.
         b.table().set_schema("quorix.payload/1 ");
         return b.RawEntries();
       },
       "unexpected payload schema \"quorix.payload/1 \""},
      {"other schema",
       [] {
         auto b = Basic();
         b.table().set_schema("quorix.payload/2");
         return b.RawEntries();
       },
       "unexpected payload schema \"quorix.payload/2\""},
      {"case-insensitive collision",
       [] {
         fx::PayloadBuilder b;
         b.File("Docs/A.txt", "1").File("docs/a.txt", "2");
         return b.RawEntries();
       },
       "payload paths collide on case-insensitive filesystems: \"Docs/A.txt\" and \"docs/a.txt\""},
      {"non-ASCII case collision",
       [] {
         fx::PayloadBuilder b;
         // These names differ only in the case of a letter outside ASCII, so folding just A to Z
         // would miss the collision.
         b.File("ÄRGER.txt", "1").File("ärger.txt", "2");
         return b.RawEntries();
       },
       "payload paths collide on case-insensitive filesystems: \"ÄRGER.txt\" and \"ärger.txt\""},
      {"same path twice among scripts",
       [] {
         fx::PayloadBuilder b;
         b.Script("x.sh", "1").Script("x.sh", "1");
         auto e = b.RawEntries();
         // Without this the zip would hold scripts/x.sh twice and could be refused as a duplicate
         // entry before the table's own repetition was noticed.
         e.pop_back();  // one archive entry for both
         return e;
       },
       "payload paths collide on case-insensitive filesystems: \"x.sh\" and \"x.sh\""},
      {"file and script may share a path",
       [] {
         fx::PayloadBuilder b;
         // Collisions are looked for among files and among scripts separately, since the two land
         // in different trees: files/run.sh and scripts/run.sh.
         b.File("run.sh", "1").Script("run.sh", "2");
         return b.RawEntries();
       },
       ""},
      {"table path not clean",
       [] {
         auto b = Basic();
         // Only the table changes; the zip entry keeps its clean name. The path is refused as
         // such, not reported as a missing entry.
         b.table().mutable_files(1)->set_relpath("a/./readme.txt");
         return b.RawEntries();
       },
       "invalid relative path \"a/./readme.txt\""},
      {"script phase unspecified",
       [] {
         auto b = Basic();
         b.table().mutable_scripts(0)->set_phase(updater::v1::SCRIPT_PHASE_UNSPECIFIED);
         return b.RawEntries();
       },
       "invalid script entry"},
      {"script interpreter unspecified",
       [] {
         auto b = Basic();
         b.table().mutable_scripts(0)->set_interpreter(updater::v1::SCRIPT_INTERPRETER_UNSPECIFIED);
         return b.RawEntries();
       },
       "invalid script entry"},
      {"script phase beyond the named ones passes",
       [] {
         auto b = Basic();
         // Only the unspecified value is refused in the cases above; 7 has no name here and still
         // passes.
         b.table().mutable_scripts(0)->set_phase(static_cast<updater::v1::ScriptPhase>(7));
         return b.RawEntries();
       },
       ""},
      {"script without timeout",
       [] {
         auto b = Basic();
         b.table().mutable_scripts(0)->clear_timeout();
         return b.RawEntries();
       },
       "script \"pre.sh\" has invalid timeout"},
      {"script with zero timeout",
       [] {
         auto b = Basic();
         b.table().mutable_scripts(0)->mutable_timeout()->set_seconds(0);
         return b.RawEntries();
       },
       "script \"pre.sh\" has invalid timeout"},
      {"script with negative timeout",
       [] {
         auto b = Basic();
         b.table().mutable_scripts(0)->mutable_timeout()->set_seconds(-1);
         return b.RawEntries();
       },
       "script \"pre.sh\" has invalid timeout"},
      {"script timeout of one nanosecond",
       [] {
         auto b = Basic();
         auto* t = b.table().mutable_scripts(0)->mutable_timeout();
         t->set_seconds(0);
         // The timeout counts as a whole: zero seconds with one nanosecond is above zero and
         // therefore valid.
         t->set_nanos(1);
         return b.RawEntries();
       },
       ""},
      {"size in table differs from archive",
       [] {
         auto b = Basic();
         // The content "hello" has 5 bytes and its digest still matches, so only the size
         // comparison can refuse this.
         b.table().mutable_files(1)->set_size(6);
         return b.RawEntries();
       },
       "payload entry \"files/readme.txt\" size mismatch"},
      {"upper-case digest never matches",
       [] {
         auto b = Basic();
         std::string d = b.table().files(1).sha256();
         // The digest is the same value in hex, but the comparison is by text and expects lower
         // case.
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         b.table().mutable_files(1)->set_sha256(d);
         return b.RawEntries();
       },
       "payload entry \"files/readme.txt\" sha256 mismatch"},
      {"content changed",
       [] {
         auto e = Basic().RawEntries();
         // Also 5 bytes long, so the size check passes and the digest has to catch the change.
         Find(e, "files/readme.txt")->data = "HELLO";
         return e;
       },
       "payload entry \"files/readme.txt\" sha256 mismatch"},
      {"bad CRC",
       [] {
         auto e = Basic().RawEntries();
         Find(e, "files/readme.txt")->crc = 0x12345678;
         return e;
       },
       "CRC error"},
      {"entry larger than it declares",
       [] {
         auto e = Basic().RawEntries();
         auto* r = Find(e, "files/readme.txt");
         // The declared size agrees with the 5 bytes in the table, so the size check passes
         // although more than 1 MiB follows. The refusal comes from the digest.
         r->declared_size = 5;
         r->data = "hello" + std::string(1 << 20, 'x');
         return e;
       },
       "payload entry \"files/readme.txt\" sha256 mismatch"},
  };
  for (const auto& c : cases) {
    const std::string archive = Path("case.zip");
    fx::WriteRawZip(archive, c.make());
    auto got = Inspect(archive, "");
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else if (got.ok()) {
      ADD_FAILURE() << c.name << ": accepted";
    } else if (c.prefix) {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // rest of the text comes from the decoder and is not pinned down.
      EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << c.name << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

// The table stays decodable, so the size limit is the only reason to refuse it.
TEST_F(PayloadArchive, OversizedTableIsRefused) {
  auto entries = Basic().RawEntries();
  // Valid wire data (one long unknown field) beyond the 32 MiB cap.
  std::string big = entries[0].data;
  big += std::string("\x7a", 1);  // field 15, length-delimited
  const uint32_t len = kMaxTableBytes;
  // Writes the length as a varint, seven bits at a time with the lowest first and 0x80 set on
  // every byte but the last. 33554432 is 2 to the 25th, which gives 80 80 80 10.
  for (uint32_t v = len;; v >>= 7) {
    if (v < 0x80) {
      big.push_back(static_cast<char>(v));
      break;
    }
    big.push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  // The filler alone is as long as the limit; the original table, the tag and the length push the
  // total over it.
  big.append(len, 'x');
  entries[0].data = big;
  fx::WriteRawZip(Path("big.zip"), entries);
  auto got = Inspect(Path("big.zip"), "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "payload entry \"files.pb\" exceeds 33554432 bytes");
}

// The opening error must keep its underlying cause as well as the prefix; a path that does not
// exist fails too.
TEST_F(PayloadArchive, OpenFailureIsWrapped) {
  fx::WriteBytes(Path("not.zip"), "this is not a zip archive");
  auto got = Inspect(Path("not.zip"), "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("open payload: ", 0), 0u) << got.error().text();
  EXPECT_TRUE(got.error().cause());
  EXPECT_FALSE(Inspect(Path("missing.zip"), "").ok());
}

// The umask is set first because it also filters the modes of new files, and the expected bits
// below assume 022.
TEST_F(PayloadArchive, ExtractWritesTreesWithRecordedModes) {
  ::umask(022);
  auto entries = fx::PayloadBuilder()
                     .File("bin/tool", "tool", 0755)
                     .File("plain.txt", "plain", 0)
                     .File("suid", "s", 04755)
                     .File("dos-ro.txt", "ro")
                     .File("dos-rw.txt", "rw")
                     .File("mac-classic.txt", "m")
                     .Script("post.sh", "echo\n", updater::v1::SCRIPT_PHASE_POST_APPLY)
                     .RawEntries();
  // Overrides how the zip says the attributes were made, since the same bits mean different things
  // for different creators.
  auto set_creator = [&](const std::string& name, uint8_t creator, uint32_t attrs) {
    auto* e = Find(entries, name);
    e->creator = creator;
    e->external_attributes = attrs;
  };
  // A Unix entry without any mode gets 0644 instead of an unreadable file.
  set_creator("files/plain.txt", 3, 0);
  // DOS attribute 0x01 is read-only and becomes 0444; the 0x20 in the next call has no such bit,
  // so that file gets 0644.
  set_creator("files/dos-ro.txt", 0, 0x01);
  set_creator("files/dos-rw.txt", 10, 0x20);
  // Creator 7 is neither Unix nor DOS-like here: even with all bits set the file gets the default
  // 0644.
  set_creator("files/mac-classic.txt", 7, 0xFFFFFFFF);
  fx::WriteRawZip(Path("p.zip"), entries);

  // "stage" does not exist yet, so extraction has to create the parent as well.
  const std::string dest = Path("stage/pkg");
  auto pkg = Extract(Path("p.zip"), dest);
  ASSERT_TRUE(pkg.ok()) << pkg.error().text();
  EXPECT_EQ(pkg->FilesRoot, dest + "/files");
  EXPECT_EQ(pkg->ScriptsRoot, dest + "/scripts");
  EXPECT_EQ(pkg->Table.files_size(), 6);
  EXPECT_FALSE(fs::exists(dest + "/files.pb"));
  EXPECT_EQ(fx::ReadBytes(dest + "/files/bin/tool"), "tool");
  EXPECT_EQ(fx::ReadBytes(dest + "/scripts/post.sh"), "echo\n");

  const std::pair<const char*, unsigned> modes[] = {
      {"files/bin/tool", 0755},   {"files/plain.txt", 0644},  {"files/suid", 0755},
      {"files/dos-ro.txt", 0444}, {"files/dos-rw.txt", 0644}, {"files/mac-classic.txt", 0644},
      {"scripts/post.sh", 0755},
  };
  for (const auto& [name, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::lstat((dest + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    // The mask includes the setuid, setgid and sticky bits, so 04755 coming out as 0755 proves
    // that setuid was dropped.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  // Nothing is left beside the destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("stage")), fs::directory_iterator()), 1);
}

// Runs a refused archive and then a sound one against the same old tree.
TEST_F(PayloadArchive, ExtractReplacesTheOldTreeOnlyWhenTheArchiveIsSound) {
  const std::string dest = Path("pkg");
  fs::create_directories(dest + "/files");
  fx::WriteBytes(dest + "/files/old.txt", "old");
  // A link planted in the old tree is removed, never followed.
  fs::create_directory_symlink(dir_, dest + "/scripts");

  auto bad = Basic().RawEntries();
  // Header and table agree on 5 bytes, so the refusal can come only from reading the content.
  Find(bad, "files/readme.txt")->declared_size = 5;
  Find(bad, "files/readme.txt")->data = "hello" + std::string(4 << 20, 'x');
  fx::WriteRawZip(Path("bad.zip"), bad);
  ASSERT_FALSE(Extract(Path("bad.zip"), dest).ok());
  EXPECT_EQ(fx::ReadBytes(dest + "/files/old.txt"), "old");
  // The two entries are bad.zip and pkg.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
      << "the staging tree of a refused archive is removed";

  Basic().Write(Path("good.zip"));
  auto pkg = Extract(Path("good.zip"), dest);
  ASSERT_TRUE(pkg.ok()) << pkg.error().text();
  EXPECT_FALSE(fs::exists(dest + "/files/old.txt"));
  EXPECT_FALSE(fs::is_symlink(dest + "/scripts"));
  EXPECT_EQ(fx::ReadBytes(dest + "/files/readme.txt"), "hello");
  EXPECT_EQ(fx::ReadBytes(dest + "/scripts/pre.sh"), "echo pre\n");
  // The planted link pointed at the directory that holds good.zip, so the archive would be gone if
  // the removal had followed it.
  EXPECT_TRUE(fs::exists(Path("good.zip")));
}

TEST_F(PayloadArchive, InspectWithoutDestinationWritesNothing) {
  Basic().Write(Path("good.zip"), /*store=*/true);
  auto table = Inspect(Path("good.zip"), "");
  ASSERT_TRUE(table.ok()) << table.error().text();
  EXPECT_EQ(table->scripts_size(), 1);
  // The single entry is good.zip itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST(PayloadCheckRelpath, Table) {
  struct Case {
    std::string path;
    std::string want;
  };
  // A lone ".." gets the refusal of the segment check, while "a/.." and "../a" are already refused
  // as paths. The last case has 256 characters, one more than a name may have.
  const Case cases[] = {
      {"a/b.txt", ""},
      {"a", ""},
      {".hidden/x", ""},
      {"", "invalid relative path \"\""},
      {"/a", "invalid relative path \"/a\""},
      {"a\\b", "invalid relative path \"a\\\\b\""},
      {"a//b", "invalid relative path \"a//b\""},
      {"./a", "invalid relative path \"./a\""},
      {"a/", "invalid relative path \"a/\""},
      {"a/./b", "invalid relative path \"a/./b\""},
      {"a/../b", "invalid relative path \"a/../b\""},
      {"a/..", "invalid relative path \"a/..\""},
      {"../a", "invalid relative path \"../a\""},
      {".", "invalid relative path \".\""},
      {"..", "filename must not be \"..\""},
      {"a/b..c", "filename must not contain '..': \"b..c\""},
      {"dir/NUL", "filename is a reserved device name on Windows: \"NUL\""},
      {"a/" + std::string(256, 'n'),
       "filename exceeds 255 characters: \"" + std::string(256, 'n') + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckRelpath(c.path).text(), c.want) << c.path;
}

}  // namespace
}  // namespace quorix::payload
