#include "quorix/internal/updater/journal.h"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <unistd.h>

#include <cerrno>

#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/store.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater {
namespace {

using google::protobuf::internal::WireFormatLite;

constexpr int kSessionIdField = pb::ApplyJournal::kSessionIdFieldNumber;
constexpr int kEntriesField = pb::ApplyJournal::kEntriesFieldNumber;
constexpr int kCommittedField = pb::ApplyJournal::kCommittedFieldNumber;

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
  const std::string tmp = path + ".tmp";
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

std::optional<pb::ApplyJournal> readJournal(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes.ok()) return std::nullopt;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes->data()),
                                            static_cast<int>(bytes->size()));
  pb::ApplyJournal journal;
  bool started = false;
  // Field by field, so that a cut last field ends the journal instead of
  // spoiling it; a field that does not decode ends it the same way.
  while (true) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const auto wire = WireFormatLite::GetTagWireType(tag);
    if (field == kSessionIdField && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::string id;
      if (!WireFormatLite::ReadString(&in, &id)) break;
      journal.set_session_id(std::move(id));
      started = true;
    } else if (field == kEntriesField && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::string body;
      if (!WireFormatLite::ReadBytes(&in, &body)) break;
      pb::JournalEntry entry;
      if (!strict_proto::StrictParse(body, entry)) break;
      *journal.add_entries() = std::move(entry);
    } else if (field == kCommittedField && wire == WireFormatLite::WIRETYPE_VARINT) {
      uint64_t value = 0;
      if (!in.ReadVarint64(&value)) break;
      journal.set_committed(value != 0);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  if (!started) return std::nullopt;
  return journal;
}

Error undoJournal(const pb::ApplyJournal& journal) {
  for (int i = journal.entries_size() - 1; i >= 0; --i) {
    const pb::JournalEntry& entry = journal.entries(i);
    const std::string& dest = entry.dest_path();
    const std::string& backup = entry.backup_path();
    if (dest.empty()) continue;
    if (backup.empty()) {
      if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return osError("remove", dest, errno);
      continue;
    }
    if (!pathExists(backup)) continue;  // the move never happened
    Error moved = moveFile(backup, dest);
    if (moved && moved.Is(kNotFound) && pathExists(backup)) {
      // Something removed the target's directory since; make it again.
      if (Error err = makeDirs(dirName(dest))) return err;
      moved = moveFile(backup, dest);
    }
    if (moved) return Error::Wrap("restore " + dest + ": ", moved);
  }
  return {};
}

}  // namespace quorix::updater
