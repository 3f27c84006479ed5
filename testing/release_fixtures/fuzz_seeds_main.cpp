// Writes the seed inputs of the payload and envelope fuzz targets from the
// fixture builders, so the seeds follow the formats as they change:
//   release_fuzz_seeds <dir>   ->  <dir>/payload/*, <dir>/envelope/*
// Payload seeds start with a zero byte (the target reads the rest as the
// zip itself); envelope seeds are wire bytes of documents and envelopes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quorix/api/wux/v2/objects.pb.h"
#include "testing/release_fixtures/payload_archive.h"
#include "testing/release_fixtures/signing.h"

namespace {

namespace fs = std::filesystem;
namespace fx = quorix::release_fixtures;

// Each call builds a fresh payload, so one seed's edits never leak into the next. RawEntries()
// puts files.pb at index 0, files/bin/tool at 1, files/share/readme.txt at 2 and scripts/pre.sh at
// 3; the edits below rely on those positions.
fx::PayloadBuilder Basic() {
  fx::PayloadBuilder b;
  b.File("bin/tool", "#!/bin/sh\necho tool\n", 0755).File("share/readme.txt", "hello");
  b.Script("pre.sh", "echo pre\n");
  return b;
}

void WritePayloadSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  const auto seed = [&](const std::string& name, const std::string& zip) {
    // The one-byte string is built by count, because a "\0" literal would convert to an empty
    // string and the leading byte would be lost.
    fx::WriteBytes((dir / name).string(), std::string(1, '\0') + zip);
  };
  // Write() takes a path rather than a buffer, so each libzip archive passes through this scratch
  // file. It sits in the seed directory itself and has to be removed, or it would stay behind as
  // another input.
  const fs::path scratch = dir / "libzip.tmp";
  for (const bool store : {false, true}) {
    Basic().Write(scratch.string(), store);
    seed(store ? "stored" : "deflated", fx::ReadBytes(scratch.string()));
  }
  fs::remove(scratch);
  seed("raw", fx::RawZip(Basic().RawEntries()));

  auto link = Basic().RawEntries();
  // The Unix mode fills the upper 16 bits: 0120000 is the symbolic link type and 0777 its
  // permissions.
  link[1].external_attributes = (0120777u) << 16;  // files/bin/tool as a symbolic link
  // Entry 0 was serialized before this change, so files.pb still holds the size and hash of the
  // old script. RawZip takes the CRC from the new data, so the zip layer itself stays consistent.
  link[1].data = "../../../etc/passwd";
  seed("symlink", fx::RawZip(link));

  auto escape = Basic().RawEntries();
  // The table does not list this entry. From an extraction root its two ".." steps cancel "files"
  // and then climb one level above the root.
  escape.push_back({"files/../../escape", "x"});
  seed("escape", fx::RawZip(escape));

  auto setuid = Basic().RawEntries();
  // 04755 is the setuid bit on top of 0755, on an entry that is still a regular file.
  setuid[1].external_attributes = fx::UnixFileAttributes(04755);
  seed("setuid", fx::RawZip(setuid));

  auto dos = Basic().RawEntries();
  // Creator 0 marks the attributes as MS-DOS ones. 0x20 is the archive bit there, and the upper
  // half that would hold a Unix mode stays zero.
  dos[2].creator = 0;
  dos[2].external_attributes = 0x20;
  seed("msdos", fx::RawZip(dos));
}

void WriteEnvelopeSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  const auto seed = [&](const std::string& name, const std::string& bytes) {
    fx::WriteBytes((dir / name).string(), bytes);
  };
  const auto& primary = fx::PrimaryKey();
  const auto& secondary = fx::SecondaryKey();

  wux::v2::Index index;
  index.set_schema("wux.index/2");
  index.set_product("zub-console");
  index.set_channel("stable");
  index.set_sequence(7);
  index.set_generated_at("2026-01-02T03:04:05Z");
  auto* v = index.add_versions();
  v->set_version("1.14.0");
  v->set_code(11400);
  v->set_min_from(11000);
  // Sixty-four hex digits have the shape of a SHA-256 without being the digest of any document
  // here.
  v->mutable_manifest()->set_sha256(std::string(64, 'a'));
  v->mutable_manifest()->set_size(512);
  v->mutable_manifest()->add_urls("https://127.0.0.1/manifest.pb");
  seed("index", fx::SealedDocument(index, {&primary}));
  // Signatures keep the order of this list, so the secondary key's comes first and the primary
  // key's second.
  seed("index-two-signers", fx::SealedDocument(index, {&secondary, &primary}));
  seed("index-untrusted", fx::SealedDocument(index, {&secondary}));
  // The bare index has no envelope around it, so its bytes parse as a different message type from
  // the sealed seeds.
  seed("index-bare", index.SerializeAsString());

  wux::v2::UpdateDirectory directory;
  directory.set_schema("wux.directory/2");
  directory.set_product("zub-console");
  directory.set_directory_sequence(3);
  auto* service = directory.add_services();
  service->set_id("main");
  service->set_priority(1);
  service->set_index_url("https://127.0.0.1/index.pb");
  service->set_fallback_url("https://127.0.0.1/fallback.pb");
  service->set_channel("stable");
  seed("directory", fx::SealedDocument(directory, {&primary}));

  wux::v2::Fallback fallback;
  fallback.set_schema("wux.fallback/2");
  fallback.set_product("zub-console");
  fallback.set_sequence(2);
  auto* rule = fallback.add_rules();
  rule->set_min_code(1);
  rule->set_max_code(11000);
  rule->set_manual_url("https://127.0.0.1/download");
  rule->set_message("update by hand");
  rule->set_mandatory(true);
  auto* selector = rule->add_selectors();
  selector->set_key("os");
  selector->set_value("macos");
  seed("fallback", fx::SealedDocument(fallback, {&primary}));

  wux::v2::Manifest manifest;
  manifest.set_schema("wux.manifest/2");
  manifest.set_product("zub-console");
  manifest.set_version("1.14.0");
  manifest.set_code(11400);
  auto* artifact = manifest.add_artifacts();
  artifact->set_id("app");
  artifact->set_filename("zub-1.14.0.zip");
  artifact->set_size(1024);
  artifact->set_sha256(std::string(64, 'b'));
  artifact->add_urls("https://127.0.0.1/zub-1.14.0.zip");
  artifact->set_kind(wux::v2::ARTIFACT_KIND_PAYLOAD);
  auto* os = artifact->add_selectors();
  os->set_key("os");
  os->set_value("macos");
  // Like index-bare, this is the document alone, without signatures.
  seed("manifest", manifest.SerializeAsString());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: release_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  WritePayloadSeeds(dir / "payload");
  WriteEnvelopeSeeds(dir / "envelope");
  return 0;
}
