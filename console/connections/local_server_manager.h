// The only way the console obtains a session to the Zub server on the user's
// own machine. Before handing one out it brings the machine into line with
// the console: the carried runtime suite is cached, the installed suite is
// compared with the console's version and manifest, a server of another
// version (or running on an altered suite) is stopped, the suite is
// installed when missing, older or altered, and a fresh zub-server is started
// and waited for. A newer server or suite is never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/event_sink.h"
#include "console/grpc/session.h"
#include "console/result.h"

namespace zub::connections {

// Waits of the flow; tests may not change them.
inline constexpr int kLocalWaitAttempts = 50;
inline constexpr std::chrono::milliseconds kLocalWaitStep{100};

// Runs the whole flow. `serial` is held for the run, so two runs never
// install or start at the same time.
zub::Result<std::unique_ptr<grpc::Session>> connect_local(console::AppHandle& app,
                                                          std::mutex& serial);

// <Zub home>/bin/<name>.
std::filesystem::path suite_binary(std::string_view name);

// (component, version word) for each suite program that answers "--version"
// with exit status 0 and a release-version word, in suite order.
std::vector<std::pair<std::string, std::string>> installed_component_versions();

// zub-server's version when all three programs answered with versions that
// compare equal to it.
std::optional<std::string> installed_suite_version();

// Deletes bin/zub when it is a file. "删除旧版 CLI {} 失败: {}".
zub::Status remove_legacy_zub_cli();

// Ends the server named by run/server.json's pid and removes the file. Only
// a pid from 2 to the system's limit, not the console's own, whose program
// is the installed bin/zub-server, is ever signalled; any other counts as a
// server that no longer runs.
zub::Status stop_legacy_local_server();

// `kill -0 pid` succeeds and the process is no zombie.
bool local_pid_running(std::uint64_t pid);

}  // namespace zub::connections
