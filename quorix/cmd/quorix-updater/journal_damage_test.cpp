// A damaged journal is never undone in part, and recovery never removes a
// backup that its journal does not account for: the built quorix-updater's
// worker is killed part-way through an in-place or a library apply, its
// journal is then damaged as bad luck or an attacker would (cut at an entry
// boundary or inside an entry, a length that runs past the end, a byte of a
// path, a run of zeros), and status settles the session. Whatever it says,
// every file of the old version is in its place or in a backup that still
// exists, also after a second status and a cleanup; "undone" is said only
// of an install root that is exactly the old version.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "quorix/cmd/quorix-updater/crash_bed.h"
#include "quorix/internal/updater/journal.h"
#include "quorix/internal/updater/recovery.h"

namespace quorix::updater {
namespace {

using namespace crash;  // NOLINT

using google::protobuf::internal::WireFormatLite;

enum class Damage {
  kCutAtABoundary,    // the journal ends after entry `at`
  kCutInside,         // ... inside entry `at` + 1
  kLengthPastTheEnd,  // a byte of entry `at`'s length makes it run past the end
  kPathByte,          // a byte of entry `at`'s target path changed
  kVersionByte,       // "versions/2.0.0" in entry `at`'s target made "versions/1.0.0"
  kZeroedRun,         // 14 bytes of entry `at` zeroed
  kCutLastEntry,      // what a killed append leaves: its last entry cut
  kWithoutChecks,     // written before entries carried checks
};

struct DamageCase {
  const char* name;
  pb::Placement placement;
  Release release;
  std::string kill;
  Damage damage;
  int at;
  // What the text of a session that needs attention names: "journal" (the
  // journal and entry `at`), "backups" (the backup folder); none: undone.
  const char* names;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<DamageCase>& info) { return info.param.name; }

// Where each entry of the journal `bytes` starts.
std::vector<size_t> EntryStarts(const std::string& bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::vector<size_t> starts;
  while (true) {
    const size_t at = static_cast<size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    if (tag >> 3 == pb::ApplyJournal::kEntriesFieldNumber) starts.push_back(at);
    if (!WireFormatLite::SkipField(&in, tag)) break;
  }
  return starts;
}

// The journal `bytes` with `damage` done to entry `at` (counted from 1).
std::string Damaged(const std::string& bytes, Damage damage, int at) {
  const std::vector<size_t> starts = EntryStarts(bytes);
  EXPECT_GT(starts.size(), static_cast<size_t>(at));
  if (starts.size() <= static_cast<size_t>(at)) return bytes;
  const size_t start = starts[at - 1];
  const size_t next = starts[at];
  pb::ApplyJournal journal;
  EXPECT_TRUE(journal.ParseFromString(bytes));
  const std::string& dest = journal.entries(at - 1).dest_path();
  const size_t dest_at = bytes.find(dest, start);
  std::string out = bytes;
  switch (damage) {
    case Damage::kCutAtABoundary:
      return bytes.substr(0, next);
    case Damage::kCutInside:
      return bytes.substr(0, next + (starts[at + 1] - next) / 2);
    case Damage::kCutLastEntry:
      return bytes.substr(0, starts.back() + (bytes.size() - starts.back()) / 2);
    case Damage::kLengthPastTheEnd:
      // The length's second (last) byte: a two-byte length of 16,256 or more.
      EXPECT_NE(out[start + 1] & 0x80, 0);
      out[start + 2] = 0x7f;
      EXPECT_GT(start + 3 + (0x7f << 7), out.size());
      return out;
    case Damage::kPathByte:
      out[bytes.rfind('/', dest_at + dest.size())] = '+';
      return out;
    case Damage::kVersionByte: {
      const size_t version = bytes.find("versions/2.0.0/", dest_at);
      EXPECT_LT(version, dest_at + dest.size());
      out[version + 9] = '1';
      return out;
    }
    case Damage::kZeroedRun:
      std::fill_n(out.begin() + static_cast<long>(dest_at) + 10, 14, '\0');
      return out;
    case Damage::kWithoutChecks:
      for (auto& entry : *journal.mutable_entries()) entry.clear_crc32c();
      return journal.SerializeAsString();
  }
  return out;
}

std::vector<DamageCase> Cases() {
  const auto in_place = pb::PLACEMENT_IN_PLACE;
  const auto library = pb::PLACEMENT_LIBRARY;
  // In place, 60 old files moved to their backups; the re-installed active
  // version has set aside its 21 old files by entry 60, the new version
  // has added 60 files and 19 folders and moved nothing.
  return {
      {"InPlace_cut_at_a_boundary", in_place, kNewRelease, "moved:60", Damage::kCutAtABoundary, 30,
       "backups"},
      {"InPlace_cut_inside_an_entry", in_place, kNewRelease, "moved:60", Damage::kCutInside, 30,
       "backups"},
      {"InPlace_length_past_the_end", in_place, kNewRelease, "moved:60", Damage::kLengthPastTheEnd,
       45, "journal"},
      {"InPlace_path_byte", in_place, kNewRelease, "moved:60", Damage::kPathByte, 30, "journal"},
      {"InPlace_zeroed_run", in_place, kNewRelease, "moved:60", Damage::kZeroedRun, 30, "journal"},
      {"InPlace_cut_last_entry", in_place, kNewRelease, "entry:60", Damage::kCutLastEntry, 1,
       nullptr},
      {"InPlace_without_checks", in_place, kNewRelease, "moved:60", Damage::kWithoutChecks, 1,
       nullptr},
      {"LibraryActiveAgain_cut_at_a_boundary", library, kActiveAgain, "entry:60",
       Damage::kCutAtABoundary, 10, "backups"},
      {"LibraryActiveAgain_cut_inside_an_entry", library, kActiveAgain, "entry:60",
       Damage::kCutInside, 10, "backups"},
      {"LibraryActiveAgain_length_past_the_end", library, kActiveAgain, "entry:60",
       Damage::kLengthPastTheEnd, 30, "journal"},
      {"LibraryActiveAgain_path_byte", library, kActiveAgain, "entry:60", Damage::kPathByte, 12,
       "journal"},
      {"LibraryActiveAgain_zeroed_run", library, kActiveAgain, "entry:60", Damage::kZeroedRun, 12,
       "journal"},
      {"LibraryActiveAgain_cut_last_entry", library, kActiveAgain, "entry:60",
       Damage::kCutLastEntry, 1, nullptr},
      {"LibraryNew_version_byte", library, kNewRelease, "entry:60", Damage::kVersionByte, 30,
       "journal"},
      // Nothing was moved: the folders the apply made tell of its lost
      // entries.
      {"LibraryNew_cut_at_a_boundary", library, kNewRelease, "entry:60", Damage::kCutAtABoundary,
       30, "folder"},
      {"LibraryNew_without_checks", library, kNewRelease, "entry:60", Damage::kWithoutChecks, 1,
       nullptr},
  };
}

class JournalDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(JournalDamage, NothingOfTheOldVersionIsLostAndUndoneMeansExactlyOld) {
  const DamageCase& c = GetParam();
  CrashBed crash(c.placement, c.release);
  const std::string plan = crash.NewPlan();
  const std::string killed = crash.KillAt(plan, Pause(c.kill));
  const std::string staged = crash.Staged(plan);
  const std::string journal = staged + "/journal.pb";
  const std::string backups = staged + "/backup";
  fx::WriteBytes(journal, Damaged(Slurp(journal), c.damage, c.at));

  const auto settle = [&](const pb::UpdaterRequest& request) {
    SCOPED_TRACE(request.has_cleanup() ? "cleanup" : "status");
    crash.Answer(request);
    const auto record = *crash.bed().store.loadSession(killed);
    const std::string& text = record.error().message();
    const Tree now = Snapshot(crash.bed().root);
    EXPECT_EQ(Lost(now, crash.old_tree(), backups), "");
    if (record.phase() == pb::SESSION_PHASE_ROLLED_BACK) {
      EXPECT_EQ(text, kInterruptedText);
      EXPECT_TRUE(now == crash.old_tree()) << Difference(now, crash.old_tree());
    }
    if (c.names == nullptr) {
      EXPECT_EQ(record.phase(), pb::SESSION_PHASE_ROLLED_BACK) << text;
      return;
    }
    // Nothing undone, every backup kept, and tried again by each request.
    EXPECT_EQ(record.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
    EXPECT_TRUE(text.starts_with(kUndoFailedText)) << text;
    EXPECT_TRUE(mayNeedRecovery(record));
    const std::string names = c.names;
    if (names == "journal") {
      EXPECT_NE(text.find("journal " + journal), std::string::npos) << text;
      EXPECT_NE(text.find("entry " + std::to_string(c.at) + " "), std::string::npos) << text;
    } else if (names == "backups") {
      EXPECT_NE(text.find("in the backup folder " + backups), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("the folder " + crash.bed().root + "/versions/2.0.0"), std::string::npos)
          << text;
    }
  };
  settle(crash.Status());
  settle(crash.Status());
  settle(crash.Cleanup());
}

INSTANTIATE_TEST_SUITE_P(Kills, JournalDamage, testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace quorix::updater
