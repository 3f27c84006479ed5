// A release service and a host's request files for benchmarking the sidecar
// against curl on the same documents, all on 127.0.0.1:
//
//   quorix_updater_bench_fixture WORK ARTIFACT
//
// serves a signed index, its manifest and ARTIFACT; writes into WORK the
// request frames "check.bin" (a forced check) and "download.bin" (the
// download of a plan sealed here under the data directory WORK/data), and
// "urls" (the index, manifest and artifact addresses, one a line); prints
// "ready" and serves until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/ipc/frame.h"
#include "quorix/internal/model/model.h"
#include "quorix/internal/updater/plan_seal.h"
#include "quorix/sha256/sha256.h"
#include "testing/release_fixtures/signing.h"
#include "testing/release_server/release_server.h"

namespace {

namespace pb = quorix::updater::v1;
namespace fx = quorix::release_fixtures;
using zub::release_server::Resource;

constexpr char kProduct[] = "zub-console";
constexpr char kChannel[] = "stable";
// The installed release has code 1013000. The one on offer is 100 higher, 1013100, so a check
// finds an update.
constexpr int64_t kCurrent = 1013000;

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the next step runs. Parent directories must already exist.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string FrameOf(const google::protobuf::Message& m) {
  return quorix::ipc::EncodeFrame(m.SerializeAsString());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quorix_updater_bench_fixture WORK ARTIFACT\n");
    return 2;
  }
  const std::string work = argv[1];
  const std::string artifact_file = argv[2];
  // Hashed before anything is served, so an unreadable artifact ends the run early. The size and
  // digest go into the manifest and from there into the plan.
  auto digest = quorix::model::Sha256File(artifact_file);
  if (!digest.ok()) {
    std::fprintf(stderr, "%s\n", digest.error().text().c_str());
    return 1;
  }

  zub::release_server::ReleaseServer server;
  std::string error;
  // The server must be running before its addresses are taken, as they are written into the
  // manifest, the index and the request files.
  if (!server.Start({}, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Resource artifact;
  artifact.file = artifact_file;
  server.Set("/artifact.bin", artifact);

  wux::v2::Manifest manifest;
  manifest.set_product(kProduct);
  manifest.set_version("1.2.0");
  manifest.set_code(kCurrent + 100);
  auto* a = manifest.add_artifacts();
  a->set_id("payload");
  a->set_filename("zub-1.2.0.zip");
  a->set_size(digest->size);
  a->set_sha256(digest->sha256);
  a->set_kind(wux::v2::ARTIFACT_KIND_PAYLOAD);
  a->add_urls(server.Url("/artifact.bin"));
  Resource manifest_resource;
  // Serialized once and kept: the index below records the hash and size of these very bytes, so
  // the manifest must not change or be serialized again after this.
  manifest_resource.data = manifest.SerializeAsString();
  server.Set("/manifest.pb", manifest_resource);

  wux::v2::Index index;
  index.set_schema("wux.index/2");
  index.set_product(kProduct);
  index.set_channel(kChannel);
  index.set_sequence(1);
  // The installed version is listed without a manifest. Only the newer one, 1013100, gets the
  // manifest's digest, size and address.
  for (int64_t code : {kCurrent, kCurrent + 100}) {
    auto* v = index.add_versions();
    v->set_version(code == kCurrent ? "1.1.0" : "1.2.0");
    v->set_code(code);
    if (code != kCurrent) {
      v->mutable_manifest()->set_sha256(quorix::sha256::Hex(manifest_resource.data));
      v->mutable_manifest()->set_size(static_cast<int64_t>(manifest_resource.data.size()));
      v->mutable_manifest()->add_urls(server.Url("/manifest.pb"));
    }
  }
  Resource index_resource;
  // Signed with the key that the profile below trusts. The signature covers the index, the index
  // pins the manifest by digest, and the manifest pins the artifact.
  index_resource.data = fx::SealedDocument(index, {&fx::PrimaryKey()});
  server.Set("/index.pb", index_resource);

  const std::string data_dir = work + "/data";
  // The common part of both requests. No operation is set on it, so each copy made below adds its
  // own.
  pb::UpdaterRequest request;
  request.mutable_hello()->set_ipc_min(3);
  request.mutable_hello()->set_ipc_max(3);
  auto* profile = request.mutable_profile();
  profile->set_product(kProduct);
  profile->add_index_urls(server.Url("/index.pb"));
  auto* key = profile->add_trusted_keys();
  key->set_key_id(fx::PrimaryKey().id());
  key->set_public_key(fx::PrimaryKey().public_key());
  auto* runtime = request.mutable_runtime();
  runtime->set_channel(kChannel);
  runtime->set_current_code(kCurrent);
  runtime->set_data_dir(data_dir);

  pb::UpdaterRequest check = request;
  check.mutable_check()->set_force(true);
  Write(work + "/check.bin", FrameOf(check));

  // A plan as the check stores it, sealed under a key of this data directory.
  std::filesystem::create_directories(data_dir + "/plans");
  const std::string plan_key(32, '\x42');
  // The same bytes seal the plan below, so the sidecar reading this file computes a matching HMAC.
  // The file is then limited to its owner.
  Write(data_dir + "/plan.key", plan_key);
  std::filesystem::permissions(data_dir + "/plan.key", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
  pb::UpdatePlan plan;
  plan.set_plan_id("plan-bench");
  plan.set_product(kProduct);
  plan.set_channel(kChannel);
  plan.set_code(kCurrent + 100);
  auto* file = plan.add_files();
  // The plan's file entry is copied from the manifest's artifact, so both describe the same
  // download.
  file->set_name(a->filename());
  file->set_size(a->size());
  file->set_sha256_hex(a->sha256());
  file->add_urls(a->urls(0));
  // Set after every other field, because the HMAC is computed over the plan as it stands. A field
  // changed later would no longer match it.
  plan.set_plan_hmac(quorix::updater::hmacPlan(plan_key, plan));
  // The file is named after the plan id that the download request carries.
  Write(data_dir + "/plans/plan-bench.pb", plan.SerializeAsString());
  pb::UpdaterRequest download = request;
  download.mutable_download()->set_plan_id("plan-bench");
  Write(work + "/download.bin", FrameOf(download));

  Write(work + "/urls", server.Url("/index.pb") + "\n" + server.Url("/manifest.pb") + "\n" +
                            server.Url("/artifact.bin") + "\n");
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a script waiting for "ready" would not see
  // it while the program blocks below.
  std::fflush(stdout);
  char c;
  // Input bytes are discarded. The loop ends when read returns 0 at end of input or -1 on an
  // error, and the server is then stopped.
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}
