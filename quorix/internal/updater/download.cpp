// The download operation: every file of a sealed plan into the plan's
// staging directory, with progress events written as the transfer reports
// them, and the plan marked downloaded (and resealed) only once all are there.
#include "quorix/sdk/download.h"

#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/file_lock/file_lock.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/filename.h"
#include "quorix/internal/updater/plan_lock.h"
#include "quorix/internal/updater/plan_seal.h"
#include "quorix/internal/updater/policy.h"

namespace quorix::updater {
namespace {

constexpr char kDownloadRunning[] = "a download of this plan is already running";

pb::UpdaterEvent DownloadFailed(pb::ErrorCode code, bool retryable, std::string_view message) {
  pb::UpdaterEvent event;
  *event.mutable_download()->mutable_failed()->mutable_error() = newError(code, retryable, message);
  return event;
}

wux::v2::Artifact ArtifactOf(const pb::PlannedFile& file) {
  wux::v2::Artifact artifact;
  artifact.set_filename(file.name());
  artifact.set_size(file.size());
  artifact.set_sha256(file.sha256_hex());
  for (const std::string& url : file.urls()) artifact.add_urls(url);
  return artifact;
}

}  // namespace

Error Engine::handleDownload(const Context& ctx, const pb::UpdaterRequest&,
                             const pb::DownloadOp* op, const StoreTriple& triple) {
  if (op == nullptr || op->plan_id().empty()) {
    return emit(DownloadFailed(pb::ERROR_CODE_PLAN_UNKNOWN, false, "planId required"));
  }
  const Store store(triple);
  auto loaded = store.loadPlan(op->plan_id());
  if (!loaded.ok()) {
    return emit(DownloadFailed(pb::ERROR_CODE_PLAN_UNKNOWN, false, "unknown planId"));
  }
  pb::UpdatePlan plan = std::move(*loaded);
  auto key = store.planKey();
  if (!key.ok() || !verifyPlan(*key, plan)) {
    return emit(DownloadFailed(pb::ERROR_CODE_PLAN_TAMPERED, false, "plan hmac mismatch"));
  }
  if (plan.has_expires_at() && compareTimes(now(), plan.expires_at()) > 0) {
    return emit(DownloadFailed(pb::ERROR_CODE_PLAN_EXPIRED, false, "plan expired"));
  }

  auto staging = store.stagingDir(plan.plan_id());
  if (!staging.ok())
    return emit(DownloadFailed(pb::ERROR_CODE_DISK, false, staging.error().text()));
  // One process works on a plan's staged files at a time, for the whole
  // request: a second download of the plan is turned away at once rather
  // than left waiting, unseen and beyond an interrupt's reach, behind a
  // transfer that may take long; the host may ask again.
  auto lock = takePlanLock(*staging, std::chrono::milliseconds(0));
  if (!lock.ok() && lock.error().Is(file_lock::kLockBusy)) {
    return emit(DownloadFailed(pb::ERROR_CODE_OCCUPIED, true, kDownloadRunning));
  }
  if (!lock.ok()) return emit(DownloadFailed(pb::ERROR_CODE_DISK, false, lock.error().text()));
  if (Error err = makeDirs(*staging)) {
    return emit(DownloadFailed(pb::ERROR_CODE_DISK, false, err.text()));
  }

  // Reports come from one transfer task at a time (the parallel ranges hold
  // one lock around every call), so frames never interleave. A host that
  // stopped reading progress still gets the final answer attempted.
  const sdk::ProgressFunc progress = [this](const sdk::Progress& p) {
    pb::UpdaterEvent event;
    pb::Progress* out = event.mutable_progress();
    out->set_bytes_received(p.Received);
    out->set_bytes_total(p.Total);
    out->set_bytes_per_second(p.BytesPerSecond);
    (void)emit(event);
  };
  const std::shared_ptr<sdk::Fetcher> transfer = fetcher();
  int64_t bytes = 0;
  for (pb::PlannedFile& file : *plan.mutable_files()) {
    if (Error invalid = ValidateArtifactFilename(file.name())) {
      return emit(DownloadFailed(pb::ERROR_CODE_SELECTOR_NO_MATCH, false, invalid.text()));
    }
    const wux::v2::Artifact artifact = ArtifactOf(file);
    const std::string destination = *staging + "/" + std::string(lastSegment(file.name()));
    auto verified = sdk::DownloadArtifact(ctx, transfer.get(), &artifact, destination,
                                          sdk::DefaultPolicy(), progress);
    if (!verified.ok()) {
      return emit(DownloadFailed(pb::ERROR_CODE_NETWORK, true, verified.error().text()));
    }
    file.set_local_path(destination);
    file.set_downloaded(true);
    bytes += file.size();
  }

  auto reseal_key = store.planKey();
  if (!reseal_key.ok()) {
    return emit(DownloadFailed(pb::ERROR_CODE_DISK, false, reseal_key.error().text()));
  }
  plan.set_plan_hmac(hmacPlan(*reseal_key, plan));
  if (Error err = store.savePlan(plan)) {
    return emit(DownloadFailed(pb::ERROR_CODE_DISK, false, err.text()));
  }
  pb::UpdaterEvent done;
  pb::Downloaded* downloaded = done.mutable_download()->mutable_downloaded();
  downloaded->set_plan_id(plan.plan_id());
  downloaded->set_bytes(bytes);
  return emit(done);
}

}  // namespace quorix::updater
