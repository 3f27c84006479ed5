// Stand-ins until the server client is part of the build: the session
// commands know that no session can exist yet, and connecting is refused
// without touching the state.
#include "console/commands/session_commands.h"

#include "console/messages.h"

namespace zub::commands {

namespace msg = zub::console::messages;

namespace {

// The answer of every session command while no session is stored.
CommandResult require_session(AppState& state, std::string_view command) {
  const bool connected = *state.session.lock() != nullptr;
  if (!connected) return zub::Err(std::string(msg::kNotConnected));
  return zub::Err(msg::not_available(command));
}

}  // namespace

CommandResult connect_target(const ConnectTargetArgs&, AppState&, EventSink&) {
  return zub::Err(msg::not_available("connect_target"));
}

CommandResult disconnect(AppState& state, EventSink&) {
  state.target.lock()->reset();
  std::shared_ptr<zub::grpc::Session> dropped = std::move(*state.session.lock());
  return nlohmann::json(nullptr);
}

CommandResult ping_server(AppState& state, EventSink&) {
  return require_session(state, "ping_server");
}

CommandResult authenticate(const AuthenticateArgs&, AppState& state, EventSink&) {
  return require_session(state, "authenticate");
}

CommandResult stop_service(AppState& state, EventSink&) {
  return require_session(state, "stop_service");
}

CommandResult invoke_method(const InvokeMethodArgs&, AppState& state, EventSink&) {
  return require_session(state, "invoke_method");
}

CommandResult run_operation(const RunOperationArgs&, AppState& state, EventSink&) {
  return require_session(state, "run_operation");
}

CommandResult get_active_operation(const GetActiveOperationArgs&, AppState& state, EventSink&) {
  return require_session(state, "get_active_operation");
}

CommandResult watch_operation(const WatchOperationArgs&, AppState& state, EventSink&) {
  return require_session(state, "watch_operation");
}

}  // namespace zub::commands
