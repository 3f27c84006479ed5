// The saved-connection, keychain and remote-host commands.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/app_state.h"
#include "console/commands/command_args.h"
#include "console/event_sink.h"

namespace zub::commands {

struct LoadSavedPasswordArgs {
  std::string id;
};

struct SaveConnectionArgs {
  // The saved connection as the page sent it (a JSON object, snake_case keys).
  nlohmann::json conn;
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

using console::AppState;
using console::EventSink;

// Synchronous, on the main thread.
CommandResult list_connections(AppState& state);
CommandResult load_saved_password(const LoadSavedPasswordArgs& args, AppState& state);

// Asynchronous, on a task thread.
CommandResult discover_connections(AppState& state, EventSink& events);
CommandResult save_connection(const SaveConnectionArgs& args, AppState& state, EventSink& events);
CommandResult delete_connection(const DeleteConnectionArgs& args, AppState& state,
                                EventSink& events);
CommandResult probe_remote_host(const ProbeRemoteHostArgs& args, AppState& state,
                                EventSink& events);
CommandResult provision_remote_host(const ProvisionRemoteHostArgs& args, AppState& state,
                                    EventSink& events);

}  // namespace zub::commands
