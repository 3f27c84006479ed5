// The sidecar engine: one request per process. HandleRequest writes the
// Capabilities event, checks the host's protocol window and its profile and
// runtime description, then hands the request to its operation. Every
// failure becomes an event; only a frame that cannot be written is returned.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/internal/ipc/frame.h"
#include "quorix/internal/updater/store.h"
#include "quorix/sdk/context.h"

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

 private:
  pb::Capabilities capabilities() const;
  Error unavailable(const char* operation);
};

// The protocol window test: none when `hello` admits this engine's version.
std::optional<pb::Error> negotiate(const pb::ClientHello* hello);

// The checks every request's profile and runtime description must pass, in
// order; the first failure or none.
std::optional<pb::Error> validateOpen(const pb::ClientProfile* profile, const pb::Runtime* runtime);

// The data directory, product and channel a request names.
StoreTriple storeTriple(const pb::UpdaterRequest& request);

}  // namespace quorix::updater
