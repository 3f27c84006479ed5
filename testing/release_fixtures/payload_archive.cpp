/*
 * Builds payload archives from one table and one list of contents, either through libzip or as zip
 * bytes laid out by hand. File and Script add a table row and the matching archive entry together,
 * so sizes and hashes agree with the data. RawEntries and Write serialize the table when they are
 * called, so edits made through table() before then reach the archive. RawZip records whatever
 * sizes, CRCs and attributes its entries ask for.
 */
#include "testing/release_fixtures/payload_archive.h"

#include <zip.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quorix/sha256/sha256.h"

namespace quorix::release_fixtures {
namespace {

// Table-driven CRC-32 as zip uses it: the register starts with all bits set and is inverted at the
// end. Empty data therefore gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0. The table is built once, on the
// first call.
uint32_t Crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Zip fields are little-endian, so the low byte goes first: the signature 0x04034b50 comes out as
// 50 4b 03 04, which starts with "PK". Bits above the 16th are dropped, so names and entry counts
// must stay below 65536.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    // Taken before the header is appended, since the central record must point at the header's
    // first byte. Offsets are 32 bits wide and there is no zip64 record, so an archive has to stay
    // under 4 GiB.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = e.crc.value_or(Crc32(e.data));
    const uint32_t size = e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
    // The compressed size is always the true one, because readers use it to find the end of the
    // data. Only the uncompressed size can differ: 5 bytes with declared_size 9 are recorded as 5
    // compressed and 9 uncompressed.
    const auto stored = static_cast<uint32_t>(e.data.size());
    // Local file header: stored, no data descriptor.
    Put32(out, 0x04034b50);
    Put16(out, 20);    // version needed
    Put16(out, 0);     // flags
    Put16(out, 0);     // method: stored
    Put16(out, 0);     // time
    Put16(out, 0x21);  // date 1980-01-01
    Put32(out, crc);
    Put32(out, stored);
    Put32(out, size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += e.data;
    // Central directory record.
    Put32(central, 0x02014b50);
    // The high byte names the system whose attribute rules apply, the low byte the zip version,
    // 2.0. Creator 3 gives 0x0314.
    Put16(central, (static_cast<uint32_t>(e.creator) << 8) | 20);  // made by
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, stored);
    Put32(central, size);
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, e.external_attributes);
    Put32(central, offset);
    central += e.name;
  }
  // The central directory is collected apart from the entries because it follows all of them; its
  // start is known only now.
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-part zip.
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

void WriteRawZip(const std::string& path, const std::vector<RawEntry>& entries) {
  WriteBytes(path, RawZip(entries));
}

// Replaces an existing file. A path that cannot be opened leaves the stream failed, so the check
// after the write throws for it too.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write " + path);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

PayloadBuilder::PayloadBuilder() { table_.set_schema("quorix.payload/1"); }

PayloadBuilder& PayloadBuilder::File(const std::string& relpath, const std::string& content,
                                     uint32_t zip_perm) {
  auto* f = table_.add_files();
  f->set_relpath(relpath);
  f->set_size(static_cast<int64_t>(content.size()));
  f->set_sha256(sha256::Hex(content));
  // The table keeps the path without the "files/" prefix that the archive entry carries. The
  // permissions go to the archive entry alone. Adding a path twice makes two rows and two entries.
  contents_.push_back({"files/" + relpath, content, zip_perm});
  return *this;
}

PayloadBuilder& PayloadBuilder::Script(const std::string& relpath, const std::string& content,
                                       updater::v1::ScriptPhase phase,
                                       updater::v1::ScriptInterpreter interpreter,
                                       uint32_t zip_perm) {
  auto* s = table_.add_scripts();
  s->set_phase(phase);
  s->set_relpath(relpath);
  s->set_size(static_cast<int64_t>(content.size()));
  s->set_sha256(sha256::Hex(content));
  s->mutable_timeout()->set_seconds(30);
  s->set_interpreter(interpreter);
  contents_.push_back({"scripts/" + relpath, content, zip_perm});
  return *this;
}

std::vector<RawEntry> PayloadBuilder::RawEntries() const {
  std::vector<RawEntry> out;
  // files.pb keeps RawEntry's default attributes, a regular file with mode 0644. Content number i
  // lands at index i + 1.
  out.push_back({"files.pb", table_.SerializeAsString()});
  for (const auto& c : contents_) {
    RawEntry e{c.name, c.data};
    e.external_attributes = UnixFileAttributes(c.perm);
    out.push_back(std::move(e));
  }
  return out;
}

void PayloadBuilder::Write(const std::string& path, bool store) const {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) throw std::runtime_error("zip_open " + path);
  // libzip reads the buffers at close, so they must outlive the handle.
  std::vector<std::string> keep;
  // Reserving room for all contents plus files.pb prevents reallocation. A short string may hold
  // its characters inside the object, so moving it would leave libzip with a dangling pointer.
  keep.reserve(contents_.size() + 1);
  auto add = [&](const std::string& name, const std::string& data, uint32_t perm) {
    keep.push_back(data);
    // The final 0 tells libzip not to free the buffer, which belongs to `keep`.
    zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A successful zip_file_add takes over the source; after a failure it still belongs to the
      // caller.
      zip_source_free(src);
      throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                             store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, store ? 0 : 1);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     UnixFileAttributes(perm));
  };
  add("files.pb", table_.SerializeAsString(), 0644);
  for (const auto& c : contents_) add(c.name, c.data, c.perm);
  // Most of the writing happens in zip_close. When it fails the handle stays open, so the message
  // is copied before zip_discard frees it.
  if (zip_close(za) != 0) {
    const std::string err = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close: " + err);
  }
}

}  // namespace quorix::release_fixtures
