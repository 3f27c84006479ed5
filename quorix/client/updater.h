// The console's client of the update sidecar. Opening runs the sidecar's
// capabilities probe; afterwards every operation is one more run of the
// sidecar with one request frame. Failures are the protocol's own Error
// records: opening returns one, and check/download/apply report theirs as
// the `failed` member of their result (status returns an empty snapshot).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/client/glue.h"

namespace quorix::client {

// The protocol version the console speaks, the only one it accepts.
inline constexpr uint32_t kProtocolVersion = 3;

// An Error record of the client itself: no attempts, no recovery.
pb::Error MakeError(pb::ErrorCode code, bool retryable, std::string message);

// A process-layer failure as the client reports it: SIDECAR_NOT_FOUND, not
// retryable, with the failure's text.
pb::Error facade_error(const Error& io_error);

struct Opened;

class Updater {
 public:
  // With a DefaultGlue.
  static Opened open(const pb::ClientProfile& profile, const pb::Runtime& runtime);
  // Locates the sidecar and probes it ("-capabilities", empty input). A
  // failure event of the probe wins over everything else; then a failed run
  // (SIDECAR_NOT_FOUND with its text); then the protocol version: below 3 is
  // UPDATER_TOO_OLD, above is UPDATER_TOO_NEW, no Capabilities event is
  // PROTOCOL_MISMATCH.
  static Opened open_with_glue(const pb::ClientProfile& profile, const pb::Runtime& runtime,
                               std::shared_ptr<Glue> glue);

  // One request carrying the operation member of `op` (its other fields are
  // replaced by the hello 3..3, the profile and the runtime). Returns every
  // event in order; `on_event` sees each as it arrives. A run that failed
  // before any event yields one synthesized failure (NETWORK, retryable, the
  // run's error text), which `on_event` does not see.
  std::vector<pb::UpdaterEvent> call(const pb::UpdaterRequest& op, const EventCallback& on_event);

  pb::CheckResult check(bool force, int64_t exact_code, const pb::CheckPolicy& policy);
  pb::StatusSnapshot status();
  pb::DownloadResult download(const std::string& plan_id, const EventCallback& on_event);
  pb::ApplyResult apply(const std::string& plan_id, const EventCallback& on_event);

  const pb::Capabilities& capabilities() const { return capabilities_; }
  const std::filesystem::path& sidecar() const { return sidecar_; }

 private:
  Updater(pb::Capabilities capabilities, pb::ClientProfile profile, pb::Runtime runtime,
          std::filesystem::path sidecar, std::shared_ptr<Glue> glue);

  pb::Capabilities capabilities_;
  pb::ClientProfile profile_;
  pb::Runtime runtime_;
  std::filesystem::path sidecar_;
  std::shared_ptr<Glue> glue_;
};

// The outcome of opening: the client, or the Error that prevented it.
struct Opened {
  std::optional<Updater> updater;
  pb::Error error;
  bool ok() const { return updater.has_value(); }
};

}  // namespace quorix::client
