// The console's self-update commands.
#pragma once

#include <string>

#include "console/app_state.h"
#include "console/commands/command_args.h"
#include "console/event_sink.h"

namespace zub::commands {

struct SetConsoleUpdateChannelArgs {
  std::string channel;
};

struct CheckConsoleUpdateArgs {
  bool force = false;
};

using console::AppHandle;
using console::AppState;

// Synchronous, on the main thread.
CommandResult get_console_update_prefs(AppState& state);
CommandResult set_console_update_channel(const SetConsoleUpdateChannelArgs& args, AppState& state);

// Asynchronous; both hold the update lock for their whole run. An install
// that hands the update to the apply worker ends the program through `app`.
CommandResult check_console_update(const CheckConsoleUpdateArgs& args, AppState& state,
                                   AppHandle& app);
CommandResult install_console_update(AppState& state, AppHandle& app);

}  // namespace zub::commands
