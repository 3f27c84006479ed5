// The commands that open, use and drop the connection to a Zub server. Each
// takes its read arguments, the managed state and the event sink, and answers
// a JSON result or an error text.
#pragma once

#include <cstdint>
#include <string>

#include "console/app_state.h"
#include "console/commands/command_args.h"
#include "console/event_sink.h"

namespace zub::commands {

// `kind` decides which rules apply. In the tests "remote" and "direct" need TLS unless the host is
// loopback, "Remote" counts as "remote", and "ssh" fails when `ssh_host` is empty.
struct ConnectTargetArgs {
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string ssh_host;
  std::string ssh_user;
  bool tls = false;
  std::string tls_server_name;
};

// Blanks count differently by field: the tests log an email of blanks as not set, but a password
// of one blank as set.
struct AuthenticateArgs {
  std::string email;
  std::string password;
  std::string totp;
  bool remember_device = false;
  bool retain_password = false;
};

struct InvokeMethodArgs {
  std::string method;
  std::string project_root;
  std::string workspace_plane;
  std::string payload_json;
  std::string action_key;
};

struct RunOperationArgs {
  std::string operation;
  std::string project_root;
  std::string workspace_plane;
  std::string payload_json;
  std::string action_key;
};

struct GetActiveOperationArgs {
  std::string project_root;
};

struct WatchOperationArgs {
  std::string project_root;
  std::string operation_id;
  std::string action_key;
  std::string operation;
};

using console::AppHandle;
using console::AppState;
using console::EventSink;

CommandResult connect_target(const ConnectTargetArgs& args, AppState& state, AppHandle& app);
// Also succeeds, with a null result, when nothing is connected.
CommandResult disconnect(AppState& state, EventSink& events);
// Stores the server's current unlocked state in `state.target` as well as returning it.
CommandResult ping_server(AppState& state, EventSink& events);
CommandResult authenticate(const AuthenticateArgs& args, AppState& state, EventSink& events);
// A refusal is an error and keeps the session; acceptance drops both session and target.
CommandResult stop_service(AppState& state, EventSink& events);
CommandResult invoke_method(const InvokeMethodArgs& args, AppState& state, EventSink& events);
// Returns when the stream ends, after its events have gone to `events`.
CommandResult run_operation(const RunOperationArgs& args, AppState& state, EventSink& events);
CommandResult get_active_operation(const GetActiveOperationArgs& args, AppState& state,
                                   EventSink& events);
// `operation` is the caller's label for the emitted events.
CommandResult watch_operation(const WatchOperationArgs& args, AppState& state, EventSink& events);

}  // namespace zub::commands
