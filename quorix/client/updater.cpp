/*
 * Each operation is packed into a request, run as one child process through the glue, and read
 * back as a list of events. The constructor is private, so an Updater comes into being only in
 * open_with_glue, after a probe that answered with the accepted protocol version. The sidecar path
 * and the glue used for that probe are kept and serve every later request. The four typed
 * operations share call, which returns only once the run is over, and then they scan its events in
 * arrival order.
 */
#include "quorix/client/updater.h"

#include "quorix/client/codec.h"
#include "quorix/client/default_glue.h"
#include "quorix/internal/ipc/frame.h"

namespace quorix::client {

pb::Error MakeError(pb::ErrorCode code, bool retryable, std::string message) {
  pb::Error error;
  error.set_code(code);
  error.set_retryable(retryable);
  error.set_message(std::move(message));
  return error;
}

pb::Error facade_error(const Error& io_error) {
  return MakeError(pb::ERROR_CODE_SIDECAR_NOT_FOUND, false, io_error.text());
}

namespace {

// Leaves the optional empty, which is what makes ok() false.
Opened Failure(pb::Error error) { return Opened{std::nullopt, std::move(error)}; }

pb::Failed FailedWith(pb::ErrorCode code, bool retryable, std::string message) {
  pb::Failed failed;
  *failed.mutable_error() = MakeError(code, retryable, std::move(message));
  return failed;
}

// call invokes its callback unconditionally, so check and status, which take none from their
// caller, need something callable to pass.
void Ignore(const pb::UpdaterEvent&) {}

}  // namespace

Updater::Updater(pb::Capabilities capabilities, pb::ClientProfile profile, pb::Runtime runtime,
                 std::filesystem::path sidecar, std::shared_ptr<Glue> glue)
    : capabilities_(std::move(capabilities)),
      profile_(std::move(profile)),
      runtime_(std::move(runtime)),
      sidecar_(std::move(sidecar)),
      glue_(std::move(glue)) {}

Opened Updater::open(const pb::ClientProfile& profile, const pb::Runtime& runtime) {
  return open_with_glue(profile, runtime, std::make_shared<DefaultGlue>());
}

Opened Updater::open_with_glue(const pb::ClientProfile& profile, const pb::Runtime& runtime,
                               std::shared_ptr<Glue> glue) {
  auto located = glue->locate(runtime);
  if (!located) return Failure(facade_error(located.error()));

  std::vector<pb::UpdaterEvent> events;
  // The callback only collects. Judging waits until the run has ended, so a failure that arrives
  // after a good Capabilities event still prevents opening.
  const Error run = glue->run(*located, {"-capabilities"}, {},
                              [&](const pb::UpdaterEvent& e) { events.push_back(e); });
  for (const pb::UpdaterEvent& e : events) {
    // A failed event without an error record is passed over here, and the checks below then
    // decide.
    if (e.has_failed() && e.failed().has_error()) return Failure(e.failed().error());
  }
  if (run) return Failure(facade_error(run));
  for (const pb::UpdaterEvent& e : events) {
    // The first Capabilities event settles the version; later ones are not read.
    if (!e.has_capabilities()) continue;
    const uint32_t ipc = e.capabilities().ipc();
    if (ipc < kProtocolVersion) {
      return Failure(MakeError(pb::ERROR_CODE_UPDATER_TOO_OLD, false, "sidecar IPC too old"));
    }
    if (ipc > kProtocolVersion) {
      return Failure(MakeError(pb::ERROR_CODE_UPDATER_TOO_NEW, false, "sidecar IPC too new"));
    }
    // The path stored is the one just probed, so requests don't locate the sidecar again. Moving
    // the glue inside the loop is fine because this return ends it.
    return Opened{Updater(e.capabilities(), profile, runtime, *located, std::move(glue)), {}};
  }
  return Failure(MakeError(pb::ERROR_CODE_PROTOCOL_MISMATCH, false, "no capabilities"));
}

std::vector<pb::UpdaterEvent> Updater::call(const pb::UpdaterRequest& op,
                                            const EventCallback& on_event) {
  pb::UpdaterRequest request = op;
  request.mutable_hello()->set_ipc_min(kProtocolVersion);
  request.mutable_hello()->set_ipc_max(kProtocolVersion);
  *request.mutable_profile() = profile_;
  *request.mutable_runtime() = runtime_;
  const std::string frame = ipc::EncodeFrame(EncodeRequest(request));

  std::vector<pb::UpdaterEvent> events;
  const Error run = glue_->run(sidecar_, {}, frame, [&](const pb::UpdaterEvent& e) {
    on_event(e);
    events.push_back(e);
  });
  // Once an event has arrived, the run's error is dropped. A sidecar that sends a check event and
  // then exits with 1 still yields that check.
  if (run && events.empty()) {
    pb::UpdaterEvent failed;
    *failed.mutable_failed() = FailedWith(pb::ERROR_CODE_NETWORK, true, run.text());
    events.push_back(std::move(failed));
  }
  return events;
}

pb::CheckResult Updater::check(bool force, int64_t exact_code, const pb::CheckPolicy& policy) {
  pb::UpdaterRequest op;
  op.mutable_check()->set_force(force);
  op.mutable_check()->set_exact_code(exact_code);
  *op.mutable_check()->mutable_policy() = policy;
  pb::CheckResult result;
  // The returned vector lives until the loop ends, and the results are copied out of it.
  for (const pb::UpdaterEvent& e : call(op, Ignore)) {
    if (e.has_check()) return e.check();
    if (e.has_failed()) {
      *result.mutable_failed() = e.failed();
      return result;
    }
  }
  *result.mutable_failed() = FailedWith(pb::ERROR_CODE_NETWORK, true, "no check result");
  return result;
}

pb::StatusSnapshot Updater::status() {
  pb::UpdaterRequest op;
  op.mutable_status();
  // A failed event doesn't stop this scan, so a status event after it is still returned.
  for (const pb::UpdaterEvent& e : call(op, Ignore)) {
    if (e.has_status()) return e.status();
  }
  return pb::StatusSnapshot();
}

pb::DownloadResult Updater::download(const std::string& plan_id, const EventCallback& on_event) {
  pb::UpdaterRequest op;
  op.mutable_download()->set_plan_id(plan_id);
  pb::DownloadResult result;
  // on_event has already seen the deciding event by the time this loop looks for it.
  for (const pb::UpdaterEvent& e : call(op, on_event)) {
    if (e.has_download()) return e.download();
    if (e.has_failed()) {
      *result.mutable_failed() = e.failed();
      return result;
    }
  }
  *result.mutable_failed() = FailedWith(pb::ERROR_CODE_NETWORK, true, "no download result");
  return result;
}

pb::ApplyResult Updater::apply(const std::string& plan_id, const EventCallback& on_event) {
  pb::UpdaterRequest op;
  op.mutable_apply()->set_plan_id(plan_id);
  op.mutable_apply()->set_install_only(false);
  pb::ApplyResult result;
  for (const pb::UpdaterEvent& e : call(op, on_event)) {
    if (e.has_apply()) return e.apply();
    if (e.has_failed()) {
      *result.mutable_failed() = e.failed();
      return result;
    }
  }
  *result.mutable_failed() = FailedWith(pb::ERROR_CODE_NETWORK, true, "no apply result");
  return result;
}

}  // namespace quorix::client
