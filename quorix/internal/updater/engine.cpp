/*
 * Takes one request from greeting to answer. HandleRequest announces the capabilities, tests the
 * host's protocol window, then the profile and runtime, and passes the request to the handler of
 * its operation. A refusal on the way is itself an event, sent through emit like the other
 * answers. The clock, the fetcher and the output stream each have a member that replaces the
 * default when set, and the handlers reach them through now(), fetcher() and emit().
 */
#include "quorix/internal/updater/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/library.h"
#include "quorix/sdk/http_fetcher.h"

namespace quorix::updater {
namespace {

google::protobuf::Duration Seconds(int64_t seconds) {
  google::protobuf::Duration d;
  d.set_seconds(seconds);
  return d;
}

// Tests may shorten the window of the default fetcher's speed floor, and only
// under test automation: QUORIX_TEST_SLOW_WINDOW_MS with
// ZUB_TEST_AUTOMATION=1, so a crawling range fails in seconds, not a minute.
std::optional<std::chrono::milliseconds> TestSlowWindow() {
  const char* automation = std::getenv("ZUB_TEST_AUTOMATION");
  const char* window = std::getenv("QUORIX_TEST_SLOW_WINDOW_MS");
  if (automation == nullptr || std::string_view(automation) != "1" || window == nullptr) {
    return std::nullopt;
  }
  // strtol gives 0 for text that does not start with a number, so "abc", "0" and "-5" all leave
  // the default window in place; "250ms" is read as 250.
  const long ms = std::strtol(window, nullptr, 10);
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

pb::Error ProfileInvalid(const char* message) {
  return newError(pb::ERROR_CODE_PROFILE_INVALID, false, message);
}

// Operations that may go on although the profile or runtime is invalid: they
// only need the data directory, or (status) report whatever they can.
bool ExemptFromValidation(const pb::UpdaterRequest& request) {
  // Passing here does not mean that the request is valid, so these handlers must cope with missing
  // fields. Cleanup and the installed list still need a data directory, while status needs
  // nothing.
  switch (request.op_case()) {
    case pb::UpdaterRequest::kStatus:
      return true;
    case pb::UpdaterRequest::kCleanup:
    case pb::UpdaterRequest::kListInstalled:
      return request.has_runtime() && !request.runtime().data_dir().empty();
    default:
      return false;
  }
}

}  // namespace

google::protobuf::Duration minCheckDurationPB() { return Seconds(kMinCheckIntervalSeconds); }
google::protobuf::Duration planTTLDurationPB() { return Seconds(kPlanTTLSeconds); }

pb::Capabilities Engine::capabilities() const {
  pb::Capabilities caps;
  caps.set_ipc(kProtocolVersion);
  // Relies on the operation numbers running without gaps from CHECK to ROLLBACK. An operation
  // numbered after ROLLBACK is not announced until the upper bound is moved.
  for (int op = pb::OPERATION_CHECK; op <= pb::OPERATION_ROLLBACK; ++op) {
    caps.add_operations(static_cast<pb::Operation>(op));
  }
  caps.add_placements(pb::PLACEMENT_IN_PLACE);
  caps.add_placements(pb::PLACEMENT_LIBRARY);
  *caps.mutable_min_check_interval() = minCheckDurationPB();
  *caps.mutable_plan_ttl() = planTTLDurationPB();
  caps.set_engine_version(Version.empty() ? "dev" : Version);
  return caps;
}

google::protobuf::Timestamp Engine::now() const {
  if (Now) return Now();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  google::protobuf::Timestamp ts;
  // Splits the count into whole seconds and the rest: 1500000000 ns become 1 second and 500000000
  // nanos.
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return ts;
}

std::shared_ptr<sdk::Fetcher> Engine::fetcher() const {
  // An injected fetcher is shared by all callers; otherwise each call makes a new HTTP fetcher.
  if (Fetcher) return Fetcher;
  auto http = std::make_shared<sdk::HTTPFetcher>();
  if (const auto window = TestSlowWindow()) http->SlowWindow = *window;
  return http;
}

Error Engine::emit(const pb::UpdaterEvent& event) {
  if (Stdout != nullptr) return ipc::WriteFrame(*Stdout, event);
  // Descriptor 1 is the standard output of the process.
  ipc::FdWriter out(1);
  return ipc::WriteFrame(out, event);
}

std::optional<pb::Error> negotiate(const pb::ClientHello* hello) {
  // Unset protobuf numbers read as 0, so a hello with both bounds at 0 counts as no hello.
  if (hello == nullptr || (hello->ipc_min() == 0 && hello->ipc_max() == 0)) {
    return newError(pb::ERROR_CODE_PROTOCOL_MISMATCH, false, "missing ClientHello");
  }
  // The engine's version must lie within the host's window, bounds included. If the engine spoke
  // version 3, a window of 1 to 2 would make it too new, 4 to 5 too old, and 2 to 4 would pass.
  if (hello->ipc_max() < kProtocolVersion) {
    return newError(pb::ERROR_CODE_UPDATER_TOO_NEW, false, "host IPC window is older than engine");
  }
  if (hello->ipc_min() > kProtocolVersion) {
    return newError(pb::ERROR_CODE_UPDATER_TOO_OLD, false, "host IPC window is newer than engine");
  }
  return std::nullopt;
}

std::optional<pb::Error> validateOpen(const pb::ClientProfile* profile,
                                      const pb::Runtime* runtime) {
  // The tests run in order and the first failure is returned, so a profile with several faults
  // reports one at a time. This null test must stay first, as the others dereference both
  // pointers.
  if (profile == nullptr || runtime == nullptr) {
    return ProfileInvalid("profile and runtime required");
  }
  if (profile->product().empty()) return ProfileInvalid("product required");
  if (profile->trusted_keys().empty()) return ProfileInvalid("trustedKeys required");
  if (profile->entry_urls().empty() && profile->index_urls().empty()) {
    return ProfileInvalid("entryUrls or indexUrls required");
  }
  if (runtime->current_code() < 0) return ProfileInvalid("currentCode must not be negative");
  if (runtime->channel().empty()) return ProfileInvalid("channel required");
  // An empty list allows every channel; otherwise the name must match an entry exactly.
  const auto& allowed = profile->allowed_channels();
  if (!allowed.empty() &&
      std::find(allowed.begin(), allowed.end(), runtime->channel()) == allowed.end()) {
    return newError(pb::ERROR_CODE_CHANNEL_NOT_ALLOWED, false, "channel not in allowedChannels");
  }
  if (runtime->data_dir().empty()) return ProfileInvalid("dataDir required");
  // Leaving out the install is accepted, but one that is given must state its placement.
  if (runtime->has_install() && runtime->install().placement() == pb::PLACEMENT_UNSPECIFIED) {
    return newError(pb::ERROR_CODE_LAYOUT_UNSUPPORTED, false, "placement required");
  }
  return std::nullopt;
}

StoreTriple storeTriple(const pb::UpdaterRequest& request) {
  // Protobuf getters return empty defaults for absent messages, so an exempt request without a
  // profile gives empty strings here instead of failing.
  return {request.runtime().data_dir(), request.profile().product(), request.runtime().channel()};
}

Error Engine::HandleRequest(const Context& ctx, const pb::UpdaterRequest& request) {
  pb::UpdaterEvent caps;
  *caps.mutable_capabilities() = capabilities();
  // Sent before the window is tested, so a host about to be refused still learns the engine's
  // protocol version. If this write fails the request ends, before any operation has started.
  if (Error err = emit(caps)) return err;

  // The getter of an absent message returns a default object, so absence has to be passed on as a
  // null pointer.
  if (auto mismatch = negotiate(request.has_hello() ? &request.hello() : nullptr)) {
    return emit(failedEvent(*mismatch));
  }
  if (auto invalid = validateOpen(request.has_profile() ? &request.profile() : nullptr,
                                  request.has_runtime() ? &request.runtime() : nullptr)) {
    // For an exempt operation the finding is dropped and the request goes on.
    if (!ExemptFromValidation(request)) return emit(failedEvent(*invalid));
  }

  switch (request.op_case()) {
    case pb::UpdaterRequest::kCheck:
      return handleCheck(ctx, request, &request.check(), storeTriple(request));
    case pb::UpdaterRequest::kSkip:
      return handleSkip(ctx, request, &request.skip(), storeTriple(request));
    case pb::UpdaterRequest::kDownload:
      return handleDownload(ctx, request, &request.download(), storeTriple(request));
    case pb::UpdaterRequest::kApply:
      return handleApply(*this, ctx, request, request.has_apply() ? &request.apply() : nullptr,
                         storeTriple(request));
    case pb::UpdaterRequest::kStatus:
      return handleStatus(request, storeTriple(request));
    case pb::UpdaterRequest::kCleanup:
      return handleCleanup(request, storeTriple(request));
    case pb::UpdaterRequest::kCancel: {
      // A cancel cannot reach another process; it is acknowledged only.
      pb::UpdaterEvent ok;
      ok.mutable_result()->mutable_ok();
      return emit(ok);
    }
    case pb::UpdaterRequest::kListInstalled:
      return handleListInstalled(*this, request);
    case pb::UpdaterRequest::kSwitchActive:
      return handleSwitchActive(*this, request,
                                request.has_switch_active() ? &request.switch_active() : nullptr);
    case pb::UpdaterRequest::kRollback:
      return handleRollback(*this, request);
    // A request without an operation leaves the switch and gets the failure below.
    case pb::UpdaterRequest::OP_NOT_SET:
      break;
  }
  return emit(failedEvent(ProfileInvalid("missing operation")));
}

}  // namespace quorix::updater
