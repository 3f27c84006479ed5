// The saved-connection, keychain and remote-host commands. Those that talk to
// the local server open a session of their own with the local-server manager
// and drop it when done; the console's current session is never touched.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/app_state.h"
#include "console/commands/command_args.h"
#include "console/connections/saved_connections.h"
#include "console/event_sink.h"

namespace zub::commands {

struct LoadSavedPasswordArgs {
  std::string id;
};

struct SaveConnectionArgs {
  connections::SavedConnection conn;
  std::optional<std::string> password;
};

struct DeleteConnectionArgs {
  std::string id;
};

struct ProbeRemoteHostArgs {
  std::string ssh_target;
};

struct ProvisionRemoteHostArgs {
  std::string alias;
  std::string ssh_target;
  std::string confirm;
  std::string action_key;
};

using console::AppHandle;
using console::AppState;

// Synchronous, on the main thread.
CommandResult list_connections(AppState& state);
CommandResult load_saved_password(const LoadSavedPasswordArgs& args, AppState& state);

// Asynchronous, on a task thread.
CommandResult discover_connections(AppState& state, AppHandle& app);
CommandResult save_connection(const SaveConnectionArgs& args, AppState& state, AppHandle& app);
CommandResult delete_connection(const DeleteConnectionArgs& args, AppState& state, AppHandle& app);
CommandResult probe_remote_host(const ProbeRemoteHostArgs& args, AppState& state, AppHandle& app);
CommandResult provision_remote_host(const ProvisionRemoteHostArgs& args, AppState& state,
                                    AppHandle& app);

}  // namespace zub::commands
