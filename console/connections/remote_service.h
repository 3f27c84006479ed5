// Before the console connects to an "ssh" machine, the local server makes
// sure that the Zub runtime there is installed, of the console's version and
// serving; an older remote runtime is upgraded through the local server's
// provisioning operation. The console never talks to the machine itself for
// this.
#pragma once

#include <mutex>
#include <string_view>

#include "console/event_sink.h"
#include "console/result.h"

namespace zub::connections {

// `local_serial` serialises the local-server manager (see connect_local).
zub::Status ensure_remote_service_running(console::AppHandle& app, std::mutex& local_serial,
                                          std::string_view destination);

}  // namespace zub::connections
