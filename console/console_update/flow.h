// The console's update check and install flows. Each run opens the sidecar
// client anew (see profile.h) and drops it at the end; what persists lives in
// the sidecar's data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/event_sink.h"
#include "console/result.h"

namespace zub::console_update {

// What check and install answer the page.
struct ConsoleUpdateEnvelope {
  std::string current_version;
  std::string channel;
  std::vector<std::string> allowed_channels;
  bool can_auto_install = false;
  nlohmann::ordered_json result;  // the check result's JSON view
  nlohmann::ordered_json status;  // the status snapshot's JSON view
  // Keys currentVersion, channel, allowedChannels, canAutoInstall, result,
  // status, in that order.
  nlohmann::ordered_json to_json() const;
};

// The offer of a check that found an update.
struct PendingPlan {
  std::string plan_id;
  std::optional<std::string> artifact_name;  // first artifact's name, when not empty
  int32_t apply_disposition = 0;             // 1: the sidecar applies it
};

struct CheckOutcome {
  ConsoleUpdateEnvelope envelope;
  std::optional<PendingPlan> plan;
};

// Capabilities probe, check (policy 86,400 s / 3,600 s), status; the results
// rendered as JSON. A failed check is not a failure here: it is the
// envelope's result.
zub::Result<CheckOutcome> check_sync(console::AppHandle& app, std::string_view version, bool force);

// A forced check; then download and apply (ending the console through `app`
// when the apply needs it gone), or download and open a full installer.
// Answers the forced check's envelope.
zub::Result<ConsoleUpdateEnvelope> install(console::AppHandle& app, std::string_view version);

// Why there is nothing to install: the failure's message, else the
// fallback's message, else "当前已是最新版本 {version}".
std::string result_error(const nlohmann::ordered_json& result, std::string_view version);

// Where a downloaded full installer is: the plan's folder in the sidecar's
// staging directory, under the last "/"-separated segment of the name (the
// sidecar stores it there).
std::filesystem::path staged_installer_path(const std::filesystem::path& data_dir,
                                            const std::string& plan_id,
                                            const std::string& artifact_name);

// Starts the system opener (xdg-open here) on `path` with its standard
// streams on the null device; it is reaped in the background. Fails with
// "打开安装包失败: {}".
zub::Status spawn_installer(const std::filesystem::path& path);

}  // namespace zub::console_update
