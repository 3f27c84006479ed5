#include "quorix/internal/updater/journal.h"

#include <fcntl.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "quorix/internal/updater/crc32c.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/store.h"
#include "quorix/internal/updater/test_pause.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater {
namespace {

using google::protobuf::internal::WireFormatLite;

constexpr int kSessionIdField = pb::ApplyJournal::kSessionIdFieldNumber;
constexpr int kEntriesField = pb::ApplyJournal::kEntriesFieldNumber;
constexpr int kCommittedField = pb::ApplyJournal::kCommittedFieldNumber;
// The first byte of an entry in the file, and of an entry's check: its tag,
// and four bytes of value after it.
constexpr char kEntryTag = static_cast<char>(kEntriesField << 3 | 2);
constexpr char kCheckTag =
    static_cast<char>(pb::JournalEntry::kCrc32CFieldNumber << 3 | WireFormatLite::WIRETYPE_FIXED32);
constexpr size_t kCheckSize = 5;

// How much of one wire field the bytes hold.
enum class WireField { kWhole, kCut, kBroken };

WireField ReadVarint(std::string_view in, size_t& pos, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return WireField::kCut;
    const auto byte = static_cast<uint8_t>(in[pos++]);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return WireField::kWhole;
  }
  return WireField::kBroken;
}

WireField Skip(std::string_view in, size_t& pos, uint64_t size) {
  if (size > in.size() - pos) return WireField::kCut;
  pos += size;
  return WireField::kWhole;
}

WireField ReadLength(std::string_view in, size_t& pos, std::string_view& body) {
  uint64_t size = 0;
  if (const WireField read = ReadVarint(in, pos, size); read != WireField::kWhole) return read;
  const size_t at = pos;
  if (const WireField read = Skip(in, pos, size); read != WireField::kWhole) return read;
  body = in.substr(at, size);
  return WireField::kWhole;
}

// One field of the journal's top level.
struct Field {
  int number = 0;
  int wire = 0;
  std::string_view body;  // of a length-delimited field
  uint64_t value = 0;     // of a varint
};

WireField ReadField(std::string_view in, size_t& pos, Field& field) {
  uint64_t tag = 0;
  WireField read = ReadVarint(in, pos, tag);
  if (read != WireField::kWhole) return read;
  field.number = static_cast<int>(tag >> 3);
  field.wire = static_cast<int>(tag & 7);
  switch (field.wire) {
    case WireFormatLite::WIRETYPE_VARINT:
      read = ReadVarint(in, pos, field.value);
      break;
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
      read = ReadLength(in, pos, field.body);
      break;
    case WireFormatLite::WIRETYPE_FIXED64:
    case WireFormatLite::WIRETYPE_FIXED32:
      read = Skip(in, pos, field.wire == WireFormatLite::WIRETYPE_FIXED64 ? 8 : 4);
      break;
    default:
      read = WireField::kBroken;
  }
  if (read == WireField::kWhole && tag >> 3 == 0) return WireField::kBroken;
  return read;
}

uint32_t LittleEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

// Whether an entry's encoded `body` ends with a check that matches the
// bytes ahead of it.
bool CheckMatches(std::string_view body) {
  if (body.size() < kCheckSize || body[body.size() - kCheckSize] != kCheckTag) return false;
  const std::string_view covered = body.substr(0, body.size() - kCheckSize);
  return crc32c(covered) == LittleEndian32(body.substr(body.size() - 4));
}

// Where the first entry whose check matches starts at or after `from`;
// npos when there is none.
size_t FindWholeEntry(std::string_view in, size_t from) {
  for (size_t at = from; at < in.size(); ++at) {
    if (in[at] != kEntryTag) continue;
    size_t pos = at;
    Field field;
    if (ReadField(in, pos, field) == WireField::kWhole && field.number == kEntriesField &&
        field.wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED && CheckMatches(field.body)) {
      return at;
    }
  }
  return std::string_view::npos;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Error UndoEntry(const pb::JournalEntry& entry, std::vector<std::string>* kept) {
  const std::string& dest = entry.dest_path();
  const std::string& backup = entry.backup_path();
  if (dest.empty()) return {};
  if (entry.created_folder()) {
    // What is still in it (or a link or file in its place now) is nothing
    // that a later entry names: their steps are undone already.
    if (::rmdir(dest.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
      return osError("remove", dest, errno);
    }
    if (kept != nullptr) kept->push_back(dest);
    return {};
  }
  if (backup.empty()) {
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return osError("remove", dest, errno);
    return {};
  }
  if (!pathExists(backup)) return {};  // never moved, or put back already
  // A backup that is a second name of its target (a pointer kept as a link
  // by an older apply) is the target already: a rename between two names of
  // one file does nothing, so only the backup's name goes.
  if (SameFile(backup, dest)) {
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return osError("remove", backup, errno);
    return {};
  }
  Error moved = moveFile(backup, dest);
  if (moved && moved.Is(kNotFound) && pathExists(backup)) {
    // Something removed the target's directory since; make it again.
    if (Error err = makeDirs(dirName(dest))) return err;
    moved = moveFile(backup, dest);
  }
  if (moved) return Error::Wrap("restore " + dest + ": ", moved);
  return {};
}

}  // namespace

JournalWriter::~JournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error JournalWriter::Start(const std::string& path, const std::string& session_id) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  journal_.Clear();
  journal_.set_session_id(session_id);
  length_ = 0;
  // Written under a temporary name and renamed into place, so the journal
  // of an earlier apply is replaced only by a whole head of this one.
  const std::string tmp = path + kTempSuffix;
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", tmp, errno);
  fd_ = fd;
  pb::ApplyJournal head;
  head.set_session_id(session_id);
  if (Error err = Write(head.SerializeAsString())) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return osError("rename", tmp, err);
  }
  return {};
}

Error JournalWriter::Append(std::string dest, std::string backup, std::string source) {
  pb::JournalEntry entry;
  entry.set_dest_path(std::move(dest));
  entry.set_backup_path(std::move(backup));
  entry.set_source_path(std::move(source));
  return Add(std::move(entry));
}

Error JournalWriter::AppendFolder(std::string dest) {
  pb::JournalEntry entry;
  entry.set_dest_path(std::move(dest));
  entry.set_created_folder(true);
  return Add(std::move(entry));
}

Error JournalWriter::Add(pb::JournalEntry entry) {
  // The check covers the entry's fields as they are encoded ahead of it;
  // being the highest field number it is encoded last.
  entry.set_crc32c(crc32c(entry.SerializeAsString()));
  // Only this entry is encoded, however long the journal is: a journal
  // holding just this entry encodes as its tag, its length and its body,
  // as the whole record's encoding holds it.
  pb::ApplyJournal step;
  *step.add_entries() = std::move(entry);
  const std::string bytes = step.SerializeAsString();
  *journal_.add_entries() = std::move(*step.mutable_entries(0));
  return Write(bytes);
}

Error JournalWriter::Commit() {
  journal_.set_committed(true);
  pb::ApplyJournal flag;
  flag.set_committed(true);
  return Write(flag.SerializeAsString());
}

Error JournalWriter::Write(const std::string& bytes) {
  if (fd_ < 0) return Error::New("journal " + path_ + " is not open");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // A cut entry at the end is dropped by readers anyway; cutting it off
      // here keeps the file the encoding of the entries that were written.
      if (::ftruncate(fd_, length_) == 0) ::lseek(fd_, length_, SEEK_SET);
      return osError("write", path_, err);
    }
    done += static_cast<size_t>(n);
  }
  length_ += static_cast<off_t>(bytes.size());
  return {};
}

Result<std::optional<pb::ApplyJournal>> readJournal(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes.ok()) {
    if (bytes.error().Is(kNotFound)) return std::optional<pb::ApplyJournal>();
    return bytes.error();
  }
  const std::string_view in = *bytes;
  pb::ApplyJournal journal;
  bool started = false;
  const auto where = [&] {
    return started ? "entry " + std::to_string(journal.entries_size() + 1)
                   : std::string("its start");
  };
  const auto undecodable = [&](size_t at) {
    return Error::New("journal " + path + " does not decode at " + where() + " (byte " +
                      std::to_string(at) + ")");
  };
  const auto damaged = [&](size_t at, const std::string& why) {
    return Error::New("journal " + path + " is damaged at " + where() + " (byte " +
                      std::to_string(at) + "): " + why);
  };
  // Whether any entry carries a check, and the first thing that is damage
  // only in a journal whose entries carry checks.
  bool checked = false;
  std::optional<Error> unchecked_damage;
  const auto note = [&](size_t at, const std::string& why) {
    if (!unchecked_damage) unchecked_damage = damaged(at, why);
  };
  bool committed = false;
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t at = pos;
    Field field;
    const WireField read = ReadField(in, pos, field);
    if (read == WireField::kCut) {
      // A killed append leaves its entry cut, and nothing after it.
      if (const size_t whole = FindWholeEntry(in, at + 1); whole != std::string_view::npos) {
        return damaged(at, "it runs past the end of the file, but a whole entry follows at byte " +
                               std::to_string(whole));
      }
      break;
    }
    if (read == WireField::kBroken) return undecodable(at);
    const bool length = field.wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (!started) {
      if (field.number != kSessionIdField || !length) return undecodable(at);
      journal.set_session_id(std::string(field.body));
      started = true;
      continue;
    }
    if (committed) note(at, "it follows the commit");
    if (field.number == kSessionIdField) {
      if (!length) return undecodable(at);
      note(at, "a second session id");
      journal.set_session_id(std::string(field.body));
    } else if (field.number == kEntriesField) {
      pb::JournalEntry entry;
      if (!length || !strict_proto::StrictParse(field.body, entry)) return undecodable(at);
      if (entry.has_crc32c()) {
        if (!CheckMatches(field.body)) return damaged(at, "its check does not match");
        checked = true;
      } else {
        note(at, "it carries no check");
      }
      *journal.add_entries() = std::move(entry);
    } else if (field.number == kCommittedField) {
      if (field.wire != WireFormatLite::WIRETYPE_VARINT) return undecodable(at);
      if (field.value != 1) note(at, "a commit that is not set");
      journal.set_committed(field.value != 0);
      committed = true;
    } else {
      note(at, "a field the journal does not declare");
    }
  }
  if (!started) return undecodable(0);
  if (checked && unchecked_damage) return *unchecked_damage;
  return std::optional<pb::ApplyJournal>(std::move(journal));
}

Error undoJournal(const pb::ApplyJournal& journal, std::vector<std::string>* kept) {
  const TestPause pause;
  size_t undone = 0;
  for (int i = journal.entries_size() - 1; i >= 0; --i) {
    if (Error err = UndoEntry(journal.entries(i), kept)) return err;
    pause.At("undo", ++undone);
  }
  return {};
}

}  // namespace quorix::updater
