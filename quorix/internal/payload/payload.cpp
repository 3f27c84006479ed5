#include "quorix/internal/payload/payload.h"

#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/model/model.h"
#include "quorix/internal/payload/archive_library.h"
#include "quorix/internal/payload/staging.h"
#include "quorix/sha256/sha256.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::payload {
namespace {

using updater::v1::FileEntry;
using updater::v1::ScriptEntry;

constexpr std::string_view kFilesPrefix = "files/";
constexpr std::string_view kScriptsPrefix = "scripts/";

// Creator systems of the zip format whose attributes are MS-DOS style
// (FAT, NTFS, the code some writers use for NTFS, VFAT).
bool IsDosCreator(uint8_t opsys) {
  return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == 11 ||
         opsys == ZIP_OPSYS_VFAT;
}
bool IsUnixCreator(uint8_t opsys) { return opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X; }

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeRegular = 0100000;
constexpr uint32_t kDosDirectory = 0x10;
constexpr uint32_t kDosReadOnly = 0x01;

struct Entry {
  zip_uint64_t index = 0;
  std::string name;     // one trailing "/" cut
  uint32_t perm = 0;    // permission bits the archive records (0 when none)
  bool regular = true;  // false for links, devices and other special files
};

struct ZipCloser {
  const ArchiveLibrary* zip;
  void operator()(zip_t* za) const { zip->discard(za); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  const ArchiveLibrary* zip;
  void operator()(zip_file_t* f) const { zip->fclose(f); }
};
using ArchiveFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// An open archive and the library that reads it.
struct Archive {
  const ArchiveLibrary& zip;
  ArchiveHandle handle;
  zip_t* za() const { return handle.get(); }
  const char* LastError() const { return zip.error_strerror(zip.get_error(za())); }
};

Result<Archive> OpenArchive(const std::string& path) {
  const Result<const ArchiveLibrary*> loaded = LoadArchiveLibrary();
  if (!loaded.ok())
    return Error::WithCause("open payload: " + loaded.error().text(), loaded.error());
  const ArchiveLibrary& zip = **loaded;
  int code = 0;
  zip_t* za = zip.open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip.error_init_with_code(&err, code);
    Error cause = Error::New(zip.error_strerror(&err));
    zip.error_fini(&err);
    return Error::WithCause("open payload: " + cause.text(), cause);
  }
  return Archive{zip, ArchiveHandle(za, ZipCloser{&zip})};
}

// Reads an entry's decompressed bytes in chunks, at most `limit` of them, so
// that an entry lying about its size cannot make us hold or write more than
// one byte beyond what was declared. A CRC-32 mismatch shows as a read error
// when the stream ends.
class EntryReader {
 public:
  static Result<EntryReader> Open(const Archive& archive, zip_uint64_t index) {
    zip_file_t* f = archive.zip.fopen_index(archive.za(), index, 0);
    if (f == nullptr) return Error::New(archive.LastError());
    return EntryReader(archive.zip, ArchiveFile(f, ZipFileCloser{&archive.zip}));
  }

  // Next chunk, empty at the end of the entry or once `limit` bytes came.
  Result<std::string_view> Next(int64_t limit) {
    if (total_ >= limit) return std::string_view();
    const auto want = static_cast<zip_uint64_t>(
        std::min<int64_t>(static_cast<int64_t>(buf_.size()), limit - total_));
    const zip_int64_t n = zip_.fread(file_.get(), buf_.data(), want);
    if (n < 0) return Error::New(zip_.file_strerror(file_.get()));
    total_ += n;
    return std::string_view(buf_.data(), static_cast<size_t>(n));
  }

  int64_t total() const { return total_; }

 private:
  EntryReader(const ArchiveLibrary& zip, ArchiveFile f)
      : zip_(zip), file_(std::move(f)), buf_(256 << 10) {}
  const ArchiveLibrary& zip_;
  ArchiveFile file_;
  std::vector<char> buf_;
  int64_t total_ = 0;
};

Result<std::string> ReadZipFile(const Archive& archive, const Entry& entry, int64_t limit) {
  auto reader = EntryReader::Open(archive, entry.index);
  if (!reader.ok()) return reader.error();
  std::string out;
  while (true) {
    auto chunk = reader->Next(limit + 1);
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    out.append(*chunk);
  }
  if (reader->total() > limit) {
    return Error::New("payload entry " + Quote(entry.name) + " exceeds " + std::to_string(limit) +
                      " bytes");
  }
  return out;
}

Result<std::vector<Entry>> ListEntries(const Archive& archive) {
  const ArchiveLibrary& zip = archive.zip;
  zip_t* za = archive.za();
  const zip_int64_t count = zip.get_num_entries(za, 0);
  std::vector<Entry> out;
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip.get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Error::New(archive.LastError());
    std::string name = raw;
    bool dir = false;
    if (!name.empty() && name.back() == '/') {
      name.pop_back();
      dir = true;
    }
    uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip.file_get_external_attributes(za, index, 0, &opsys, &attr);
    Entry e{index, name, 0, true};
    if (IsUnixCreator(opsys)) {
      const uint32_t mode = attr >> 16;
      const uint32_t type = mode & kTypeMask;
      dir = dir || type == kTypeDir;
      e.regular = type == 0 || type == kTypeRegular;
      e.perm = mode & 0777;  // never setuid, setgid or sticky
    } else if (IsDosCreator(opsys)) {
      dir = dir || (attr & kDosDirectory) != 0;
      e.perm = (attr & kDosReadOnly) ? 0444 : 0666;
    }
    if (name.empty() || dir) continue;

    if (!seen.insert(name).second) return Error::New("duplicate payload entry " + Quote(name));
    if (name != kTableEntry) {
      const std::string_view view(name);
      if (view.starts_with(kScriptsPrefix)) {
        if (Error err = CheckRelpath(name.substr(kScriptsPrefix.size()))) return err;
      } else if (view.starts_with(kFilesPrefix)) {
        if (Error err = CheckRelpath(name.substr(kFilesPrefix.size()))) return err;
      } else {
        return Error::New("unexpected payload entry " + Quote(name));
      }
      // Links and special files are never created from an archive.
      if (!e.regular) return Error::New("payload entry " + Quote(name) + " is not a regular file");
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Simple Unicode lower-casing, code point by code point.
std::string LowerCase(const ArchiveLibrary& icu, const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    c = icu.tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// Two paths that differ only in case would overwrite each other on a
// case-insensitive file system.
Error EnsurePortableDistinct(const ArchiveLibrary& icu, const FileTable& table) {
  std::map<std::string, std::string> seen;  // key to the relpath that gave it
  auto check = [&](const char* kind, const std::string& relpath) -> Error {
    auto [it, inserted] = seen.emplace(kind + LowerCase(icu, relpath), relpath);
    if (inserted) return {};
    return Error::New("payload paths collide on case-insensitive filesystems: " +
                      Quote(it->second) + " and " + Quote(relpath));
  };
  for (const auto& f : table.files()) {
    if (Error err = check("file:", f.relpath())) return err;
  }
  for (const auto& s : table.scripts()) {
    if (Error err = check("script:", s.relpath())) return err;
  }
  return {};
}

// Streams one declared entry through SHA-256 (and into the staging tree
// when there is one) and compares size and digest with the table.
Error VerifyZipEntry(const Archive& archive, const std::map<std::string, const Entry*>& entries,
                     const std::string& name, int64_t size, const std::string& sha256,
                     Staging* staging) {
  const auto it = entries.find(name);
  if (it == entries.end()) return Error::New("payload is missing " + Quote(name));
  const Entry& entry = *it->second;
  zip_stat_t st;
  archive.zip.stat_init(&st);
  if (archive.zip.stat_index(archive.za(), entry.index, 0, &st) != 0) {
    return Error::New(archive.LastError());
  }
  if ((st.valid & ZIP_STAT_SIZE) == 0 || static_cast<int64_t>(st.size) != size) {
    return Error::New("payload entry " + Quote(name) + " size mismatch");
  }
  auto reader = EntryReader::Open(archive, entry.index);
  if (!reader.ok()) return reader.error();
  std::unique_ptr<StagedFile> out;
  if (staging != nullptr) {
    auto created = staging->Create(name, entry.perm == 0 ? 0644 : entry.perm);
    if (!created.ok()) return created.error();
    out = std::move(*created);
  }
  sha256::Stream digest;
  while (true) {
    auto chunk = reader->Next(size + 1);
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    digest.Update(*chunk);
    if (out && reader->total() <= size) {
      if (Error err = out->Write(*chunk)) return err;
    }
  }
  if (reader->total() != size || digest.Hex() != sha256) {
    return Error::New("payload entry " + Quote(name) + " sha256 mismatch");
  }
  if (out) return out->Close();
  return {};
}

// The duration in nanoseconds, computed wide enough for any field values.
__int128 TimeoutNanos(const google::protobuf::Duration& d) {
  return static_cast<__int128>(d.seconds()) * 1000000000 + d.nanos();
}

Result<FileTable> Check(const Archive& archive, Staging* staging) {
  auto listed = ListEntries(archive);
  if (!listed.ok()) return listed.error();
  std::map<std::string, const Entry*> entries;
  for (const auto& e : *listed) entries.emplace(e.name, &e);

  const auto table_entry = entries.find(kTableEntry);
  if (table_entry == entries.end()) {
    return Error::New(std::string("payload is missing ") + kTableEntry);
  }
  auto bytes = ReadZipFile(archive, *table_entry->second, kMaxTableBytes);
  if (!bytes.ok()) return bytes.error();
  FileTable table;
  if (!strict_proto::StrictParse(*bytes, table)) {
    const Error cause = Error::New("proto: cannot parse invalid wire-format data");
    return Error::WithCause(std::string("decode ") + kTableEntry + ": " + cause.text(), cause);
  }
  if (table.schema() != kTableSchema) {
    return Error::New("unexpected payload schema " + Quote(table.schema()));
  }
  if (Error err = EnsurePortableDistinct(archive.zip, table)) return err;

  std::set<std::string> declared{kTableEntry};
  for (const FileEntry& f : table.files()) {
    if (Error err = CheckRelpath(f.relpath())) return err;
    const std::string name = std::string(kFilesPrefix) + f.relpath();
    if (Error err = VerifyZipEntry(archive, entries, name, f.size(), f.sha256(), staging))
      return err;
    declared.insert(name);
  }
  for (const ScriptEntry& s : table.scripts()) {
    if (s.phase() == updater::v1::SCRIPT_PHASE_UNSPECIFIED ||
        s.interpreter() == updater::v1::SCRIPT_INTERPRETER_UNSPECIFIED) {
      return Error::New("invalid script entry");
    }
    if (!s.has_timeout() || TimeoutNanos(s.timeout()) < 1) {
      return Error::New("script " + Quote(s.relpath()) + " has invalid timeout");
    }
    if (Error err = CheckRelpath(s.relpath())) return err;
    const std::string name = std::string(kScriptsPrefix) + s.relpath();
    if (Error err = VerifyZipEntry(archive, entries, name, s.size(), s.sha256(), staging))
      return err;
    declared.insert(name);
  }
  for (const auto& [name, entry] : entries) {
    if (!declared.contains(name)) {
      return Error::New("payload entry " + Quote(name) + " is not declared");
    }
  }
  return table;
}

}  // namespace

Error CheckRelpath(const std::string& relpath) {
  const auto invalid = [&] { return Error::New("invalid relative path " + Quote(relpath)); };
  if (relpath.empty() || relpath.front() == '/' || relpath.find('\\') != std::string::npos) {
    return invalid();
  }
  // A path is acceptable only in its clean form: no empty, "." or ".."
  // segments and no trailing "/". Such a path equals its lexical cleaning.
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = relpath.find('/', start);
    const std::string seg = relpath.substr(start, slash - start);
    if (seg.empty() || seg == ".") return invalid();
    segments.push_back(seg);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // ".." segments: as the first segment the cleaned path begins with "../";
  // elsewhere cleaning would drop it with its parent. Either way refused,
  // except a lone "..", which cleaning keeps and the name rules refuse.
  if (segments.size() > 1) {
    for (const auto& seg : segments) {
      if (seg == "..") return invalid();
    }
  }
  for (const auto& seg : segments) {
    if (Error err = model::CheckFilename(seg)) return err;
  }
  return {};
}

Result<FileTable> Inspect(const std::string& archive, const std::string& destination) {
  auto opened = OpenArchive(archive);
  if (!opened.ok()) return opened.error();
  if (destination.empty()) return Check(*opened, nullptr);

  auto staging = Staging::Begin(destination);
  if (!staging.ok()) return staging.error();
  auto table = Check(*opened, &*staging);
  if (!table.ok()) return table.error();  // the staging tree is removed with it
  if (Error err = staging->Commit()) return err;
  return table;
}

Result<Package> Extract(const std::string& archive, const std::string& destination) {
  auto table = Inspect(archive, destination);
  if (!table.ok()) return table.error();
  Package pkg;
  pkg.Table = std::move(*table);
  pkg.FilesRoot = JoinPath(destination, "files");
  pkg.ScriptsRoot = JoinPath(destination, "scripts");
  return pkg;
}

}  // namespace quorix::payload
