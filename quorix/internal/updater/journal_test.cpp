#include "quorix/internal/updater/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "quorix/internal/updater/apply_test_support.h"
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
    const auto journal = readJournal(path);
    ASSERT_TRUE(journal.ok() && *journal) << (journal.ok() ? "none" : journal.error().text());
    const auto& read = *journal;
    EXPECT_EQ(read->session_id(), "sess-1");
    int entries = 0;
    while (entries < 3 && whole[entries + 1] <= cut) ++entries;
    ASSERT_EQ(read->entries_size(), entries);
    if (entries > 0) {
      EXPECT_EQ(read->entries(entries - 1).dest_path(), "/root/" + std::to_string(entries - 1));
    }
    EXPECT_EQ(read->committed(), cut == bytes.size());
  }
  const auto missing = readJournal(dir / "missing.pb");
  EXPECT_TRUE(missing.ok() && !*missing);
}

// Bytes of one journal field: tag, length and body.
std::string Field(int number, const std::string& body) {
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(body.size()) + body;
}

std::string EntryBytes(const std::string& dest) {
  pb::ApplyJournal one;
  one.add_entries()->set_dest_path(dest);
  return one.SerializeAsString();
}

TEST(Journal, DamageAnywhereButACutTailIsAnError) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "journal.pb";
  pb::ApplyJournal head_only;
  head_only.set_session_id("sess-1");
  const std::string head = head_only.SerializeAsString();
  // An entry whose body is whole but does not decode: its first field is a
  // path given as a number.
  const std::string broken = Field(pb::ApplyJournal::kEntriesFieldNumber, "\x08\x01");
  struct Case {
    const char* name;
    std::string bytes;
    const char* where;  // none: reads as a journal
  };
  const Case cases[] = {
      {"broken entry, then more", head + EntryBytes("/r/a") + broken + EntryBytes("/r/b"),
       "entry 2"},
      {"broken last entry, whole", head + EntryBytes("/r/a") + broken, "entry 2"},
      {"a group where an entry belongs", head + "\x13\x14" + EntryBytes("/r/a"), "entry 1"},
      {"no session id first", EntryBytes("/r/a") + head, "its start"},
      {"empty file", "", "its start"},
      {"an overlong number", head + std::string(11, '\xff'), "entry 1"},
      {"cut length of a last entry", head + EntryBytes("/r/a") + "\x12", nullptr},
      {"cut body of a last entry", head + EntryBytes("/r/a").substr(0, 4), nullptr},
      {"unknown field skipped", head + Field(9, "later") + EntryBytes("/r/a"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(path, c.bytes);
    const auto read = readJournal(path);
    if (c.where == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ((*read)->session_id(), "sess-1");
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().text().find(path), std::string::npos) << read.error().text();
    EXPECT_NE(read.error().text().find(c.where), std::string::npos) << read.error().text();
  }
}

// A journal as the writer leaves it: the head and `entries` entries whose
// bodies are long enough for two-byte lengths, committed or not.
struct Written {
  std::string bytes;
  std::vector<size_t> starts;  // where each entry begins
};

Written WriteJournal(const std::string& path, int entries, bool commit) {
  Written out;
  JournalWriter writer;
  EXPECT_FALSE(writer.Start(path, "sess-1"));
  const std::string folder = "/install/root/with/a/long/enough/folder/name/for/two/byte/lengths/";
  for (int i = 0; i < entries; ++i) {
    out.starts.push_back(Slurp(path).size());
    const std::string n = std::to_string(i);
    EXPECT_FALSE(writer.Append(folder + "file-" + n, "/backup/" + folder + n, "/files/" + n));
  }
  if (commit) {
    EXPECT_FALSE(writer.Commit());
  }
  out.bytes = Slurp(path);
  return out;
}

TEST(Journal, EachEntrysCheckTellsDamageFromACutEnd) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "journal.pb";
  const std::string unchecked_entry = EntryBytes("/r/a");
  struct Case {
    const char* name;
    std::function<std::string(const Written&)> damage;
    const char* where;  // none: reads as a journal of `entries` entries
    const char* why;
    int entries;
  };
  const auto with = [](std::string bytes, size_t at, const std::string& insert) {
    return bytes.insert(at, insert);
  };
  const Case cases[] = {
      {"a byte of a path changed",
       [](const Written& w) {
         std::string b = w.bytes;
         b[w.starts[1] + 20] ^= 0x02;
         return b;
       },
       "entry 2", "its check does not match", 0},
      {"14 bytes zeroed inside an entry",
       [](const Written& w) {
         std::string b = w.bytes;
         std::fill_n(b.begin() + static_cast<long>(w.starts[2]) + 40, 14, '\0');
         return b;
       },
       "entry 3", "", 0},
      {"a middle entry's length runs past the end",
       [](const Written& w) {
         std::string b = w.bytes;
         b[w.starts[1] + 2] = 0x7f;  // the length's second byte
         EXPECT_GT(w.starts[1] + 3 + ((0x7f << 7) | (b[w.starts[1] + 1] & 0x7f)), b.size());
         return b;
       },
       "entry 2", "runs past the end of the file, but a whole entry follows", 0},
      {"an entry without a check among checked ones",
       [&](const Written& w) { return with(w.bytes, w.starts[2], unchecked_entry); }, "entry 3",
       "carries no check", 0},
      {"a field the journal does not declare",
       [&](const Written& w) { return with(w.bytes, w.starts[2], Field(9, "later")); }, "entry 3",
       "does not declare", 0},
      {"a second session id",
       [&](const Written& w) { return with(w.bytes, w.starts[2], Field(1, "sess-2")); }, "entry 3",
       "a second session id", 0},
      {"an entry after the commit",
       [&](const Written& w) {
         return w.bytes + w.bytes.substr(w.starts[1], w.starts[2] - w.starts[1]);
       },
       "entry 5", "follows the commit", 0},
      // A last entry that runs past the end looks like a cut one: the
      // backups tell whether its step was made.
      {"the last entry's length runs past the end",
       [](const Written& w) {
         std::string b = w.bytes.substr(0, w.bytes.size() - 2);  // without the commit
         b[w.starts[3] + 2] = 0x7f;
         return b;
       },
       nullptr, nullptr, 3},
      {"cut inside the last entry",
       [](const Written& w) { return w.bytes.substr(0, w.starts[3] + 30); }, nullptr, nullptr, 3},
      {"cut inside the last entry's length",
       [](const Written& w) { return w.bytes.substr(0, w.starts[3] + 2); }, nullptr, nullptr, 3},
      {"cut at an entry boundary", [](const Written& w) { return w.bytes.substr(0, w.starts[2]); },
       nullptr, nullptr, 2},
  };
  const Written written = WriteJournal(path, 4, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(path, c.damage(written));
    const auto read = readJournal(path);
    if (c.where == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ((*read)->entries_size(), c.entries);
      EXPECT_FALSE((*read)->committed());
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().text().find("journal " + path), std::string::npos)
        << read.error().text();
    EXPECT_NE(read.error().text().find(c.where), std::string::npos) << read.error().text();
    EXPECT_NE(read.error().text().find(c.why), std::string::npos) << read.error().text();
  }
}

// Whatever bit of a journal flips (a low, a middle and a high one of each
// byte), what it reads as is never an entry
// that was not written: it is damage, or the entries written up to some
// point (a last entry whose length grew reads as cut; the backups tell).
TEST(Journal, NoFlippedBitReadsAsAnEntryThatWasNotWritten) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "journal.pb";
  strict_proto::SilenceProtobufLogs();  // flipped bits make strings that are not UTF-8
  const Written written = WriteJournal(path, 3, true);
  const auto original = readJournal(path);
  ASSERT_TRUE(original.ok() && *original);
  const auto same = [](const pb::JournalEntry& a, const pb::JournalEntry& b) {
    return a.dest_path() == b.dest_path() && a.backup_path() == b.backup_path() &&
           a.source_path() == b.source_path() && a.created_folder() == b.created_folder();
  };
  for (size_t at = 0; at < written.bytes.size(); ++at) {
    for (const int bit : {0, 3, 7}) {
      std::string bytes = written.bytes;
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
      Put(path, bytes);
      const auto read = readJournal(path);
      if (!read.ok()) continue;
      SCOPED_TRACE("byte " + std::to_string(at) + ", bit " + std::to_string(bit));
      const pb::ApplyJournal& got = **read;
      ASSERT_LE(got.entries_size(), (*original)->entries_size());
      for (int i = 0; i < got.entries_size(); ++i) {
        EXPECT_TRUE(same(got.entries(i), (*original)->entries(i))) << i;
      }
      // Only a whole journal is committed; only its head holds the session.
      if (got.committed()) {
        EXPECT_EQ(got.entries_size(), (*original)->entries_size());
      }
      if (at >= written.starts[0]) {
        EXPECT_EQ(got.session_id(), "sess-1");
      }
    }
  }
}

// Entries written before they carried checks read as they always did.
TEST(Journal, AJournalWithoutChecksReadsAsBefore) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "journal.pb";
  const Written written = WriteJournal(path, 4, false);
  auto journal = readJournal(path);
  ASSERT_TRUE(journal.ok() && *journal);
  pb::ApplyJournal old = **journal;
  for (auto& entry : *old.mutable_entries()) {
    EXPECT_TRUE(entry.has_crc32c());
    entry.clear_crc32c();
  }
  const std::string bytes = old.SerializeAsString();
  ASSERT_LT(bytes.size(), written.bytes.size());
  Put(path, bytes);
  auto read = readJournal(path);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ((*read)->SerializeAsString(), bytes);
  // Without checks a length that runs past the end cannot be told from a
  // cut: the entries ahead of it are read.
  std::string damaged = bytes;
  const size_t second = bytes.find(old.entries(1).dest_path()) - 5;  // 2 tags, 3 length bytes
  ASSERT_EQ(damaged[second], '\x12');
  damaged[second + 2] = 0x7f;
  Put(path, damaged);
  read = readJournal(path);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ((*read)->entries_size(), 1);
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
  // A backup that is a second name of its target (an older apply kept the
  // pointer so) is the target already: only the backup's name goes.
  Put(at("root/d"), "old d");
  ASSERT_FALSE(makeDirs(at("backup")));
  ASSERT_EQ(::link(at("root/d").c_str(), at("backup/d").c_str()), 0);
  add("d", true);
  for (int pass = 0; pass < 2; ++pass) {  // an undo run again changes nothing
    ASSERT_FALSE(undoJournal(journal));
    EXPECT_EQ(Slurp(at("root/d")), "old d");
    EXPECT_FALSE(Exists(at("backup/d")));
    EXPECT_EQ(Slurp(at("root/a")), "old a");
    EXPECT_FALSE(Exists(at("backup/a")));
    EXPECT_FALSE(Exists(at("root/b")));
    EXPECT_EQ(Slurp(at("root/c")), "old c");
  }

  // A folder the apply made goes once what the apply put in it is gone;
  // one that holds anything else, or that something replaced, stays.
  pb::ApplyJournal folders;
  const auto folder = [&](const std::string& name) {
    auto* e = folders.add_entries();
    e->set_dest_path(at(name));
    e->set_created_folder(true);
  };
  folder("root/made");
  folder("root/made/deeper");
  folders.add_entries()->set_dest_path(at("root/made/deeper/new.txt"));
  folder("root/kept");
  folder("root/linked");
  Put(at("root/made/deeper/new.txt"), "new");
  Put(at("root/kept/theirs.txt"), "not the apply's");
  Put(at("elsewhere/x"), "x");
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("root/linked").c_str()), 0);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_FALSE(undoJournal(folders));
    EXPECT_FALSE(Exists(at("root/made")));
    EXPECT_EQ(Slurp(at("root/kept/theirs.txt")), "not the apply's");
    EXPECT_EQ(Slurp(at("root/linked/x")), "x");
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

}  // namespace
}  // namespace quorix::updater
