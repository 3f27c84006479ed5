// Stand-ins until the update client is part of the build. The two update
// runs already take the update lock, so they are serialised as they will be.
#include "console/commands/update_commands.h"

#include <mutex>

#include "console/messages.h"

namespace zub::commands {

namespace msg = zub::console::messages;

CommandResult get_console_update_prefs(AppState&) {
  return zub::Err(msg::not_available("get_console_update_prefs"));
}

CommandResult set_console_update_channel(const SetConsoleUpdateChannelArgs&, AppState&) {
  return zub::Err(msg::not_available("set_console_update_channel"));
}

CommandResult check_console_update(const CheckConsoleUpdateArgs&, AppState& state, AppHandle&) {
  std::lock_guard<console::TicketMutex> update(state.update_lock);
  return zub::Err(msg::not_available("check_console_update"));
}

CommandResult install_console_update(AppState& state, AppHandle&) {
  std::lock_guard<console::TicketMutex> update(state.update_lock);
  return zub::Err(msg::not_available("install_console_update"));
}

}  // namespace zub::commands
