/*
 * Turns what the console_update functions return into command answers: a failure passes its error
 * on, a success becomes JSON. The two preference commands take no lock and ignore the state, while
 * checking and installing take turns on `state.update_lock`.
 */
#include "console/commands/update_commands.h"

#include <mutex>

#include "console/console_update/flow.h"
#include "console/console_update/preferences.h"
#include "console/helpers.h"

namespace zub::commands {

namespace cu = zub::console_update;

CommandResult get_console_update_prefs(AppState&) {
  auto prefs = cu::get_console_update_prefs();
  if (!prefs.ok()) return std::move(prefs).take_error();
  return prefs->to_json();
}

CommandResult set_console_update_channel(const SetConsoleUpdateChannelArgs& args, AppState&) {
  auto prefs = cu::set_console_update_channel(args.channel);
  if (!prefs.ok()) return std::move(prefs).take_error();
  return prefs->to_json();
}

CommandResult check_console_update(const CheckConsoleUpdateArgs& args, AppState& state,
                                   AppHandle& app) {
  // Held until return, early error returns included, so a check that arrives during an install
  // waits here.
  std::lock_guard<console::TicketMutex> update(state.update_lock);
  auto checked = cu::check_sync(app, console::kConsoleVersion, args.force);
  if (!checked.ok()) return std::move(checked).take_error();
  // Only the envelope of the check's result reaches the caller.
  return checked->envelope.to_json();
}

CommandResult install_console_update(AppState& state, AppHandle& app) {
  std::lock_guard<console::TicketMutex> update(state.update_lock);
  auto installed = cu::install(app, console::kConsoleVersion);
  if (!installed.ok()) return std::move(installed).take_error();
  return installed->to_json();
}

}  // namespace zub::commands
