// Brings one release artifact to a destination path and proves it: the file
// left there has exactly the artifact's size and SHA-256 digest. Mirrors are
// tried in order, each up to the policy's attempts with doubling waits; a
// server that serves byte ranges is read in parallel ranges. While it works
// it keeps "<destination>.part" (the bytes at their final offsets) and
// "<destination>.part.meta" (which mirror, and which ranges are finished), so
// a parallel download cut short by the end of the process resumes where it
// stopped. The destination is only ever replaced by renaming a verified file,
// and the file renamed is the very one this attempt wrote and verified: an
// attempt holds its ".part" file locked until it ends, and a second download
// of the same destination (in this process or another) fails at once with
// "<destination>.part is being written by another download" instead of
// writing into it. Every transfer is held to the fetcher's idle limit and
// speed floor (http_fetcher.h), so a crawling range fails like a stalled one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorix/internal/errs/errs.h"
#include "quorix/sdk/context.h"
#include "quorix/sdk/fetch.h"
#include "quorix/sdk/policy.h"

namespace quorix::sdk {

// What a download needs of an artifact record.
struct ArtifactSpec {
  std::vector<std::string> urls;  // mirrors, tried in order
  int64_t size = 0;
  std::string sha256;  // expected digest, lower-case hexadecimal
};

template <typename ArtifactT>
struct VerifiedFile {
  std::string Path;       // the destination
  ArtifactT Artifact;     // the artifact record as passed
  std::string SourceURL;  // the mirror that delivered it; empty when it was already there
};

namespace internal {
// The download itself; returns the mirror URL that delivered the file
// (empty when the destination already matched).
Result<std::string> DownloadSpec(const Context& ctx, Fetcher* fetcher, const ArtifactSpec* artifact,
                                 const std::string& destination, const Policy& policy,
                                 const ProgressFunc& progress);
}  // namespace internal

// `artifact` is a release document's artifact record (anything with urls(),
// size() and sha256()); null fails. `fetcher` may be null (a default
// HTTPFetcher is used), and so may `progress`. Of the policy only
// MaxAttempts, ParallelWorkers and ChunkSize are read.
template <typename ArtifactT>
Result<VerifiedFile<ArtifactT>> DownloadArtifact(const Context& ctx, Fetcher* fetcher,
                                                 const ArtifactT* artifact,
                                                 const std::string& destination,
                                                 const Policy& policy,
                                                 const ProgressFunc& progress) {
  ArtifactSpec spec;
  if (artifact) {
    spec.urls.assign(artifact->urls().begin(), artifact->urls().end());
    spec.size = artifact->size();
    spec.sha256 = artifact->sha256();
  }
  auto source = internal::DownloadSpec(ctx, fetcher, artifact ? &spec : nullptr, destination,
                                       policy, progress);
  if (!source.ok()) return source.error();
  return VerifiedFile<ArtifactT>{destination, *artifact, *source};
}

}  // namespace quorix::sdk
