#include "quorix/internal/updater/journal.h"

#include <fcntl.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Error UndoEntry(const pb::JournalEntry& entry) {
  const std::string& dest = entry.dest_path();
  const std::string& backup = entry.backup_path();
  if (dest.empty()) return {};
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
  // Only this entry is encoded, however long the journal is: a journal
  // holding just this entry encodes as its tag, its length and its body,
  // as the whole record's encoding holds it.
  pb::ApplyJournal step;
  pb::JournalEntry* entry = step.add_entries();
  entry->set_dest_path(std::move(dest));
  entry->set_backup_path(std::move(backup));
  entry->set_source_path(std::move(source));
  const std::string bytes = step.SerializeAsString();
  *journal_.add_entries() = std::move(*entry);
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
  const auto damaged = [&](size_t at) {
    const std::string where =
        started ? "entry " + std::to_string(journal.entries_size() + 1) : std::string("its start");
    return Error::New("journal " + path + " does not decode at " + where + " (byte " +
                      std::to_string(at) + ")");
  };
  // Field by field: a field whose bytes run past the end is the cut last
  // entry of a killed append and ends the journal; one that is whole but
  // does not decode is damage.
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t at = pos;
    uint64_t tag = 0;
    WireField read = ReadVarint(in, pos, tag);
    const int field = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    std::string_view body;
    uint64_t value = 0;
    if (read == WireField::kWhole) {
      switch (wire) {
        case WireFormatLite::WIRETYPE_VARINT:
          read = ReadVarint(in, pos, value);
          break;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
          read = ReadLength(in, pos, body);
          break;
        case WireFormatLite::WIRETYPE_FIXED64:
        case WireFormatLite::WIRETYPE_FIXED32:
          read = Skip(in, pos, wire == WireFormatLite::WIRETYPE_FIXED64 ? 8 : 4);
          break;
        default:
          read = WireField::kBroken;
      }
    }
    if (read == WireField::kCut) break;
    if (read == WireField::kBroken || field == 0) return damaged(at);
    const bool length = wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (!started && (field != kSessionIdField || !length)) return damaged(at);
    if (field == kSessionIdField) {
      if (!length) return damaged(at);
      journal.set_session_id(std::string(body));
      started = true;
    } else if (field == kEntriesField) {
      pb::JournalEntry entry;
      if (!length || !strict_proto::StrictParse(body, entry)) return damaged(at);
      *journal.add_entries() = std::move(entry);
    } else if (field == kCommittedField) {
      if (wire != WireFormatLite::WIRETYPE_VARINT) return damaged(at);
      journal.set_committed(value != 0);
    }
  }
  if (!started) return damaged(0);
  return std::optional<pb::ApplyJournal>(std::move(journal));
}

Error undoJournal(const pb::ApplyJournal& journal) {
  const TestPause pause;
  size_t undone = 0;
  for (int i = journal.entries_size() - 1; i >= 0; --i) {
    if (Error err = UndoEntry(journal.entries(i))) return err;
    pause.At("undo", ++undone);
  }
  return {};
}

}  // namespace quorix::updater
