// The sidecar engine: one request per process. HandleRequest writes the
// Capabilities event, checks the host's protocol window and its profile and
// runtime description, then hands the request to its operation. Every
// failure becomes an event; only a frame that cannot be written is returned.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/internal/inprocess/updater.h"
#include "quorix/internal/ipc/frame.h"
#include "quorix/internal/updater/store.h"
#include "quorix/sdk/context.h"
#include "quorix/sdk/fetch.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

// Cancellation of the running request: the first interrupt signal cancels it.
using Context = quorix::sdk::Context;

// The protocol version this engine speaks.
inline constexpr uint32_t kProtocolVersion = 3;
// The floor check intervals are raised to, and how long a plan stays valid.
inline constexpr int64_t kMinCheckIntervalSeconds = 300;
inline constexpr int64_t kPlanTTLSeconds = 86400;

google::protobuf::Duration minCheckDurationPB();
google::protobuf::Duration planTTLDurationPB();

struct Engine {
  // Reported in Capabilities and the status snapshot ("dev" in Capabilities
  // when empty).
  std::string Version;
  // Clock hook; unset means the system clock.
  std::function<google::protobuf::Timestamp()> Now;
  // Where event frames go; unset means standard output.
  ipc::Writer* Stdout = nullptr;
  // Starts the detached apply worker (data directory, session id, staged
  // root). The launcher must give the child an empty signal mask: the
  // request's interrupt watch blocks SIGINT in this process.
  std::function<Error(const std::string&, const std::string&, const std::string&)> LaunchWorker;
  // Moves release documents and artifacts; unset means a default HTTPFetcher.
  std::shared_ptr<sdk::Fetcher> Fetcher;

  // Answers one request with its events. Returns an error only when an event
  // frame cannot be written.
  Error HandleRequest(const Context& ctx, const pb::UpdaterRequest& request);

  // Runs the apply worker of a stored session.
  Error RunWorker(const std::string& data_dir, const std::string& session_id);

  pb::Capabilities PublicCapabilities() const { return capabilities(); }

  // The current time from Now, or from the system clock when it is unset.
  google::protobuf::Timestamp now() const;

  // Encodes one event and writes it as one frame.
  Error emit(const pb::UpdaterEvent& event);

  // The engine's Fetcher, or a default HTTPFetcher.
  std::shared_ptr<sdk::Fetcher> fetcher() const;

  // The check operation and its plans (check.cpp).
  Error handleCheck(const Context& ctx, const pb::UpdaterRequest& request, const pb::CheckOp* op,
                    const StoreTriple& triple);
  Error emitCheckFailed(pb::ErrorCode code, bool retryable, std::string_view message,
                        const std::vector<std::string>& attempts, const pb::ClientProfile* profile);
  // Builds, seals and stores the plan of an available update.
  Result<pb::UpdatePlan> buildPlan(const StoreTriple& triple, const pb::ClientProfile& profile,
                                   const pb::Runtime& runtime,
                                   const inprocess::UpdateAvailable& update);

  // Operations on the data directory alone (housekeeping.cpp).
  Error handleSkip(const Context& ctx, const pb::UpdaterRequest& request, const pb::SkipOp* op,
                   const StoreTriple& triple);
  Error handleStatus(const pb::UpdaterRequest& request, const StoreTriple& triple);
  Error handleCleanup(const pb::UpdaterRequest& request, const StoreTriple& triple);

  // The download operation (download.cpp).
  Error handleDownload(const Context& ctx, const pb::UpdaterRequest& request,
                       const pb::DownloadOp* op, const StoreTriple& triple);

 private:
  pb::Capabilities capabilities() const;
};

// The protocol window test: none when `hello` admits this engine's version.
std::optional<pb::Error> negotiate(const pb::ClientHello* hello);

// The checks every request's profile and runtime description must pass, in
// order; the first failure or none.
std::optional<pb::Error> validateOpen(const pb::ClientProfile* profile, const pb::Runtime* runtime);

// The data directory, product and channel a request names.
StoreTriple storeTriple(const pb::UpdaterRequest& request);

}  // namespace quorix::updater
