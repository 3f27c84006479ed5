// libFuzzer target: payload archives through checking and extraction into a
// scratch folder. The first byte chooses how the rest is read: as the zip
// itself (even byte), or as a list of entries (name, data, zip attributes)
// from which the target writes a zip whose file table declares every entry
// with its true size and digest, so that hostile names, modes and file types
// get past the digest checks and reach extraction.
//
// After every input the target walks the scratch folder without following
// links and aborts when anything lies outside the destination, when a link
// or any other non-regular file exists, when a file carries setuid, setgid
// or sticky bits, when a refused archive left anything behind, or when an
// extracted tree differs from the table it was extracted by.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quorix/internal/payload/payload.h"
#include "quorix/sha256/sha256.h"
#include "quorix/strict_proto/strict_decode.h"
#include "testing/release_fixtures/payload_archive.h"

namespace {

namespace fs = std::filesystem;
namespace fx = quorix::release_fixtures;
namespace pb = quorix::updater::v1;

// <scratch>/archive.zip is the input; extraction goes to <scratch>/box/out/dest,
// two levels below the scratch root, so that a path escaping the destination
// by a few ".." lands where the walk sees it.
struct Scratch {
  fs::path root;
  fs::path archive;
  fs::path out;
  fs::path dest;

  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/payload-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    archive = root / "archive.zip";
    out = root / "box" / "out";
    dest = out / "dest";
    fs::create_directories(out);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "payload fuzz: %s\n", what);
    std::abort();
  }
}

// Everything below `root` as relative paths, by lstat: links are reported,
// never followed.
std::map<std::string, fs::file_status> Walk(const fs::path& root) {
  std::map<std::string, fs::file_status> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    found[fs::relative(it->path(), root).string()] = it->symlink_status();
  }
  Check(!ec, "cannot walk the scratch folder");
  return found;
}

// The only things the scratch folder may hold besides the destination's tree.
bool IsFixed(const std::string& rel) {
  return rel == "archive.zip" || rel == "box" || rel == "box/out";
}

// Checks the scratch folder after an extraction; `table` when it succeeded.
void CheckScratch(const pb::FileTable* table) {
  const Scratch& s = scratch();
  std::map<std::string, uintmax_t> files;  // path below dest -> size
  for (const auto& [rel, status] : Walk(s.root)) {
    if (IsFixed(rel)) continue;
    Check(table != nullptr, "a refused archive left something in the scratch folder");
    Check(rel == "box/out/dest" || rel.starts_with("box/out/dest/"),
          "something was written outside the destination");
    Check(status.type() != fs::file_type::symlink, "a link was created");
    Check(status.type() == fs::file_type::regular || status.type() == fs::file_type::directory,
          "something other than a file or a directory was created");
    if (status.type() != fs::file_type::regular) continue;
    const fs::path path = s.root / rel;
    struct stat st {};
    Check(::lstat(path.c_str(), &st) == 0, "cannot stat an extracted file");
    Check((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0, "setuid, setgid or sticky bit");
    files[rel.substr(std::string("box/out/dest/").size())] = static_cast<uintmax_t>(st.st_size);
  }
  if (table == nullptr) return;
  std::map<std::string, uintmax_t> want;
  for (const auto& f : table->files()) want["files/" + f.relpath()] = f.size();
  for (const auto& sc : table->scripts()) want["scripts/" + sc.relpath()] = sc.size();
  Check(files == want, "the extracted files differ from the table");
}

// An archive built from a list of entries: each is declared in the table as
// a file or a script (with its true size and digest) or left undeclared.
std::string StructuredArchive(FuzzedDataProvider& in) {
  pb::FileTable table;
  table.set_schema(in.ConsumeBool() ? quorix::payload::kTableSchema : "quorix.payload/0");
  std::vector<fx::RawEntry> entries;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    fx::RawEntry e;
    const int kind = in.ConsumeIntegralInRange(0, 2);
    const std::string name = in.ConsumeRandomLengthString(48);
    e.data = in.ConsumeRandomLengthString(64);
    e.creator = in.ConsumeBool() ? 3 : in.ConsumeIntegral<uint8_t>();
    e.external_attributes =
        in.ConsumeBool() ? fx::UnixFileAttributes(in.ConsumeIntegralInRange<uint32_t>(0, 07777))
                         : in.ConsumeIntegral<uint32_t>();
    const std::string digest = quorix::sha256::Hex(e.data);
    const auto size = static_cast<int64_t>(e.data.size());
    if (kind == 0) {
      auto* f = table.add_files();
      f->set_relpath(name);
      f->set_size(size);
      f->set_sha256(digest);
      f->set_mode(in.ConsumeIntegral<uint32_t>());
      e.name = "files/" + name;
    } else if (kind == 1) {
      auto* sc = table.add_scripts();
      sc->set_relpath(name);
      sc->set_size(size);
      sc->set_sha256(digest);
      sc->set_phase(pb::SCRIPT_PHASE_PRE_APPLY);
      sc->set_interpreter(pb::SCRIPT_INTERPRETER_SH);
      sc->mutable_timeout()->set_seconds(30);
      e.name = "scripts/" + name;
    } else {
      e.name = name;
    }
    entries.push_back(std::move(e));
  }
  entries.insert(entries.begin(),
                 fx::RawEntry{quorix::payload::kTableEntry, table.SerializeAsString()});
  return fx::RawZip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (quorix::strict_proto::SilenceProtobufLogs(), true);
  (void)silenced;
  if (size == 0) return 0;
  const Scratch& s = scratch();
  std::string archive;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    archive = StructuredArchive(in);
  } else {
    archive.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  fx::WriteBytes(s.archive.string(), archive);

  // Checking alone writes nothing.
  const auto inspected = quorix::payload::Inspect(s.archive.string(), "");
  CheckScratch(nullptr);

  const auto extracted = quorix::payload::Extract(s.archive.string(), s.dest.string());
  if (extracted.ok()) {
    Check(inspected.ok(), "an archive that checking refuses was extracted");
    Check(extracted->Table.SerializeAsString() == inspected->SerializeAsString(),
          "checking and extraction read different tables");
    CheckScratch(&extracted->Table);
  } else {
    Check(!extracted.error().text().empty(), "a refusal without a text");
    CheckScratch(nullptr);
  }

  std::error_code ec;
  fs::remove_all(s.dest, ec);
  Check(!ec, "cannot clear the destination");
  return 0;
}
