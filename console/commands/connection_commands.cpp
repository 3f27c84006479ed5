// Stand-ins until saved connections and the remote-host manager are part of
// the build: each command answers that its feature is not available.
#include "console/commands/connection_commands.h"

#include "console/messages.h"

namespace zub::commands {

namespace msg = zub::console::messages;

CommandResult list_connections(AppState&) {
  return zub::Err(msg::not_available("list_connections"));
}

CommandResult load_saved_password(const LoadSavedPasswordArgs&, AppState&) {
  return zub::Err(msg::not_available("load_saved_password"));
}

CommandResult discover_connections(AppState&, EventSink&) {
  return zub::Err(msg::not_available("discover_connections"));
}

CommandResult save_connection(const SaveConnectionArgs&, AppState&, EventSink&) {
  return zub::Err(msg::not_available("save_connection"));
}

CommandResult delete_connection(const DeleteConnectionArgs&, AppState&, EventSink&) {
  return zub::Err(msg::not_available("delete_connection"));
}

CommandResult probe_remote_host(const ProbeRemoteHostArgs&, AppState&, EventSink&) {
  return zub::Err(msg::not_available("probe_remote_host"));
}

CommandResult provision_remote_host(const ProvisionRemoteHostArgs&, AppState&, EventSink&) {
  return zub::Err(msg::not_available("provision_remote_host"));
}

}  // namespace zub::commands
