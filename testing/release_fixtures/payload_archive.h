// Payload archives for tests and benchmarks. PayloadBuilder collects files
// and scripts, fills the FileTable from their contents, and writes the
// archive with libzip. RawEntries/WriteRawZip write the same content with a
// hand-made zip writer (stored entries) that can lie: declared sizes and
// CRCs that do not match the data, duplicate names, any creator system and
// attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorix/api/updater/v1/payload.pb.h"

namespace quorix::release_fixtures {

struct RawEntry {
  std::string name;
  std::string data;
  std::optional<uint32_t> declared_size =
      std::nullopt;                            // uncompressed size to record; default data size
  std::optional<uint32_t> crc = std::nullopt;  // CRC-32 to record; default the data's
  uint8_t creator = 3;                         // 3 Unix, 0 MS-DOS, 10 NTFS, ...
  uint32_t external_attributes = 0100644u << 16;
};

// Unix attributes of a regular file with the given permission bits.
inline uint32_t UnixFileAttributes(uint32_t perm) { return (0100000u | perm) << 16; }

std::string RawZip(const std::vector<RawEntry>& entries);
void WriteRawZip(const std::string& path, const std::vector<RawEntry>& entries);

void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

class PayloadBuilder {
 public:
  PayloadBuilder();

  // A content file at files/<relpath>; `zip_perm` is what the archive
  // records for the entry.
  PayloadBuilder& File(const std::string& relpath, const std::string& content,
                       uint32_t zip_perm = 0644);
  PayloadBuilder& Script(
      const std::string& relpath, const std::string& content,
      updater::v1::ScriptPhase phase = updater::v1::SCRIPT_PHASE_PRE_APPLY,
      updater::v1::ScriptInterpreter interpreter = updater::v1::SCRIPT_INTERPRETER_SH,
      uint32_t zip_perm = 0755);

  // The table as it will be written; tests may change it.
  updater::v1::FileTable& table() { return table_; }

  // files.pb first, then the files and scripts, each as a Unix regular file.
  std::vector<RawEntry> RawEntries() const;
  // A real archive written by libzip (deflated unless `store`).
  void Write(const std::string& path, bool store = false) const;

 private:
  struct Content {
    std::string name;
    std::string data;
    uint32_t perm;
  };
  updater::v1::FileTable table_;
  std::vector<Content> contents_;
};

}  // namespace quorix::release_fixtures
