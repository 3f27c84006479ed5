// Runs one artifact download in its own process: for the test that kills a
// download mid-transfer, and for the download benchmark.
//   sdk_download_tool URL SIZE SHA256 DEST WORKERS CHUNK
#include <cstdio>
#include <cstdlib>

#include "quorix/sdk/download.h"

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  quorix::sdk::ArtifactSpec spec{{argv[1]}, std::atoll(argv[2]), argv[3]};
  quorix::sdk::Policy policy;
  policy.ParallelWorkers = std::atoll(argv[5]);
  policy.ChunkSize = std::atoll(argv[6]);
  auto got = quorix::sdk::internal::DownloadSpec(quorix::sdk::Context(), nullptr, &spec, argv[4],
                                                 policy, nullptr);
  if (!got.ok()) {
    std::fprintf(stderr, "%s\n", got.error().text().c_str());
    return 1;
  }
  return 0;
}
