/*
 * Runs the console's update check and install against the sidecar client. check_sync asks for a
 * check and a status, renders both as JSON and extracts a plan when an update is offered. install
 * forces such a check, opens a second client for the plan, and then either lets the sidecar apply
 * it or opens the downloaded installer. Failures come back as texts for the user, and no state is
 * held here between calls.
 */
#include "console/console_update/flow.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "console/console_update/profile.h"
#include "console/console_update/texts.h"
#include "quorix/client/json_view.h"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace zub::console_update {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Seconds: one day after a successful check, one hour after a failed one.
constexpr int64_t kAfterSuccessSeconds = 86400;
constexpr int64_t kAfterFailureSeconds = 3600;
// The system's opener for files; on this platform xdg-open.
constexpr const char* kOpener = "xdg-open";

void ignore_event(const pb::UpdaterEvent&) {}

pb::CheckPolicy check_policy() {
  pb::CheckPolicy policy;
  policy.mutable_after_success()->set_seconds(kAfterSuccessSeconds);
  policy.mutable_after_failure()->set_seconds(kAfterFailureSeconds);
  return policy;
}

// A finished download, or the text that ends the install.
zub::Status judge_download(const pb::DownloadResult& result) {
  // Only an explicit failure counts, so an answer carrying no outcome passes as finished.
  if (!result.has_failed()) return {};
  if (result.failed().has_error()) return zub::Err(error_message(result.failed().error()));
  return zub::Err(texts::kDownloadFailed);
}

// A JSON string at `keys` that is not empty, or nullptr.
const ordered_json* nonempty_text_at(const ordered_json& value,
                                     std::initializer_list<const char*> keys) {
  // Walks one key per step. For {"failed":"x"} the key "failed" is found, but the string is not an
  // object, so the next key gives nullptr. The returned pointer refers into value and lives no
  // longer than it.
  const ordered_json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_string() && !at->get_ref<const std::string&>().empty() ? at : nullptr;
}

}  // namespace

ordered_json ConsoleUpdateEnvelope::to_json() const {
  ordered_json out;
  out["currentVersion"] = current_version;
  out["channel"] = channel;
  out["allowedChannels"] = allowed_channels;
  out["canAutoInstall"] = can_auto_install;
  out["result"] = result;
  out["status"] = status;
  return out;
}

// A plan is set only when the result offers an update; a failed check still returns ok, with its
// failure inside envelope.result. Errors are left for a client that cannot be opened and answers
// that cannot be rendered, such as an enum value outside its range.
zub::Result<CheckOutcome> check_sync(console::AppHandle& app, std::string_view version,
                                     bool force) {
  auto opened = updater(app, version);
  if (!opened.ok()) return std::move(opened).take_error();
  const pb::CheckResult result = opened->updater.check(force, 0, check_policy());
  // Asked after the check and before any rendering, so both sidecar calls have happened even if
  // rendering then fails.
  const pb::StatusSnapshot status = opened->updater.status();

  auto result_text = quorix::client::check_result_to_json(result);
  if (!result_text.ok()) return zub::Err(texts::check_serialize_failed(result_text.error().text()));
  CheckOutcome out;
  try {
    out.envelope.result = ordered_json::parse(*result_text);
  } catch (const std::exception& e) {
    return zub::Err(texts::check_parse_failed(e.what()));
  }
  auto status_view = quorix::client::status_to_json(status);
  if (!status_view.ok())
    return zub::Err(texts::status_serialize_failed(status_view.error().text()));
  // Keys stay in the view's ascending order.
  out.envelope.status = ordered_json::parse(status_view->dump());
  out.envelope.current_version = std::string(version);
  out.envelope.channel = std::move(opened->channel);
  out.envelope.allowed_channels = std::move(opened->channels);
  out.envelope.can_auto_install = false;

  if (result.has_update_available()) {
    const pb::UpdateAvailable& offer = result.update_available();
    PendingPlan plan;
    plan.plan_id = offer.plan_id();
    // Only the first artifact matters: names {"", "b.pkg"} leave artifact_name unset.
    if (offer.artifacts_size() > 0 && !offer.artifacts(0).name().empty()) {
      plan.artifact_name = offer.artifacts(0).name();
    }
    plan.apply_disposition = static_cast<int32_t>(offer.apply_disposition());
    out.plan = std::move(plan);
  }
  return out;
}

// An empty message counts as absent, so the search moves on to the next source; blanks around a
// message are kept.
std::string result_error(const ordered_json& result, std::string_view version) {
  if (const auto* message = nonempty_text_at(result, {"failed", "error", "message"})) {
    return message->get<std::string>();
  }
  if (const auto* message = nonempty_text_at(result, {"fallbackRequired", "message"})) {
    return message->get<std::string>();
  }
  return texts::up_to_date(version);
}

fs::path staged_installer_path(const fs::path& data_dir, const std::string& plan_id,
                               const std::string& artifact_name) {
  // "pkg/zub.pkg" is stored as "zub.pkg"; a name without a slash is used whole.
  const size_t slash = artifact_name.rfind('/');
  const std::string stored =
      slash == std::string::npos ? artifact_name : artifact_name.substr(slash + 1);
  return data_dir / "staging" / plan_id / stored;
}

zub::Result<ConsoleUpdateEnvelope> install(console::AppHandle& app, std::string_view version) {
  auto checked = check_sync(app, version, /*force=*/true);
  if (!checked.ok()) return std::move(checked).take_error();
  // No plan means nothing to install, and the check's result supplies the reason.
  if (!checked->plan) return zub::Err(result_error(checked->envelope.result, version));
  const PendingPlan& plan = *checked->plan;

  // plan points into checked, which therefore has to outlive every use below.
  auto opened = updater(app, version);
  if (!opened.ok()) return std::move(opened).take_error();
  quorix::client::Updater& client = opened->updater;

  // Every other disposition, the unspecified one included, takes the full installer path below.
  if (plan.apply_disposition == pb::APPLY_DISPOSITION_INTERNAL) {
    auto downloaded = judge_download(client.download(plan.plan_id, ignore_event));
    if (!downloaded.ok()) return std::move(downloaded).take_error();
    const pb::ApplyResult applied = client.apply(plan.plan_id, ignore_event);
    if (applied.has_accepted()) {
      // Only an accepted apply may end the console; the envelope is still returned afterwards.
      if (applied.accepted().requires_host_exit()) app.request_exit(0);
      return std::move(checked->envelope);
    }
    if (applied.has_failed() && applied.failed().has_error()) {
      return zub::Err(error_message(applied.failed().error()));
    }
    // Reached when the apply failed without details or gave no outcome.
    return zub::Err(texts::kApplyFailed);
  }

  // A full installer that the user runs.
  if (!plan.artifact_name) return zub::Err(texts::kNoPackage);
  auto downloaded = judge_download(client.download(plan.plan_id, ignore_event));
  if (!downloaded.ok()) return std::move(downloaded).take_error();
  auto data_dir = updater_data_dir(app);
  if (!data_dir.ok()) return std::move(data_dir).take_error();
  const fs::path installer = staged_installer_path(*data_dir, plan.plan_id, *plan.artifact_name);
  std::error_code ec;
  // The error_code overload turns a filesystem error into false instead of an exception.
  if (!fs::is_regular_file(installer, ec))
    return zub::Err(texts::package_missing(installer.string()));
  // Success means that the opener started, not that the installation finished; the console keeps
  // running.
  auto opened_installer = spawn_installer(installer);
  if (!opened_installer.ok()) return std::move(opened_installer).take_error();
  return std::move(checked->envelope);
}

zub::Status spawn_installer(const fs::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 is opened for reading, 1 and 2 for writing. Mode 0 has no effect because no file
  // is created.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // argv needs writable char pointers, hence local strings that live past the spawn call.
  std::string program = kOpener;
  std::string argument = path.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  // The error code is the return value, not errno, and the opener is looked up along PATH. The
  // actions are destroyed before the code is examined, so both outcomes release them.
  const int err = ::posix_spawnp(&pid, kOpener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    return zub::Err(texts::installer_failed(std::string(std::strerror(err)) + " (os error " +
                                            std::to_string(err) + ")"));
  }
  // Nobody waits for the opener; reap it so it never lingers as a zombie.
  std::thread([pid] {
    int status;
    // A signal may interrupt the wait, so EINTR retries; any other outcome ends the thread. pid is
    // captured by value because the function has returned by then.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace zub::console_update
