// The session commands. Lock discipline: no command holds the target and the
// session lock at once; commands that only make calls hold the session lock
// just long enough to copy the client, so long streams never block others;
// sign-in and stop hold it for their (time-limited) call because they change
// the session.
#include "console/commands/session_commands.h"

#include "console/auth_log.h"
#include "console/connections/local_server_manager.h"
#include "console/connections/remote_service.h"
#include "console/connections/ssh_tunnel.h"
#include "console/grpc/channel.h"
#include "console/grpc/operations.h"
#include "console/grpc/session.h"
#include "console/grpc/status_text.h"
#include "console/helpers.h"
#include "console/messages.h"

namespace zub::commands {

namespace msg = zub::console::messages;
using zub::grpc::Session;
using zub::grpc::ZubServiceClient;

namespace {

constexpr std::string_view kStopReason = "console 请求重启";
constexpr std::string_view kRemoteMismatchPrefix =
    "远程直连没有安装通道，请改用 SSH 连接完成运行时升级";
constexpr std::string_view kRuntimeMismatchPrefix = "目标运行时初始化后仍未与 Console 对齐";

// The session's client, copied under the session lock; none when no session
// is stored.
std::optional<ZubServiceClient> copy_client(AppState& state) {
  auto session = state.session.lock();
  if (*session == nullptr) return std::nullopt;
  return (*session)->client();
}

// Clears the target, then takes the session out and ends it: its keep-alive
// is aborted and its tunnel killed as the session is destroyed.
void disconnect_inner(AppState& state) {
  state.target.lock()->reset();
  auto session = state.session.lock();
  session->reset();
}

// The SSH connect: the local server readies the target, then a port forward
// to the target's loopback carries the channel.
zub::Result<std::shared_ptr<Session>> open_ssh_session(const ConnectTargetArgs& args,
                                                       AppState& state, AppHandle& app) {
  const std::string destination = console::ssh_destination(args.ssh_user, args.ssh_host);
  const std::uint16_t local_port = connections::forward_local_port();
  // Refused before anything runs: a destination ssh would read as an option.
  if (auto checked = connections::ssh_forward_arguments(destination, local_port); !checked) {
    return std::move(checked).take_error();
  }
  if (auto ready =
          connections::ensure_remote_service_running(app, state.local_server_mutex, destination);
      !ready) {
    return std::move(ready).take_error();
  }
  auto tunnel = connections::start_ssh_forward(destination, local_port);
  if (!tunnel) return std::move(tunnel).take_error();
  auto session =
      zub::grpc::connect_channel("127.0.0.1:" + std::to_string(local_port), "", "", false);
  // On failure the tunnel is killed as it goes out of scope.
  if (!session) return std::move(session).take_error();
  (*session)->set_tunnel(std::move(*tunnel));
  return std::shared_ptr<Session>(std::move(*session));
}

// Builds the session of one connect by kind, holding no lock of the state.
zub::Result<std::shared_ptr<Session>> open_session(const ConnectTargetArgs& args, AppState& state,
                                                   AppHandle& app) {
  if (args.kind == "local") {
    auto session = connections::connect_local(app, state.local_server_mutex);
    if (!session) return std::move(session).take_error();
    return std::shared_ptr<Session>(std::move(*session));
  }
  if (args.kind == "ssh") return open_ssh_session(args, state, app);
  auto session = zub::grpc::connect_channel(args.host + ":" + std::to_string(args.port), "",
                                            args.tls_server_name, args.tls);
  if (!session) return std::move(session).take_error();
  return std::shared_ptr<Session>(std::move(*session));
}

// Refuses a server newer than the console and any other version than its own.
zub::Status version_gate(const std::string& kind, const std::string& server_version) {
  if (auto newer = console::reject_newer_server(server_version); !newer) return newer;
  auto order = console::compare_versions(console::kConsoleVersion, server_version);
  if (!order) return std::move(order).take_error();
  if (*order != std::strong_ordering::equal) {
    const std::string_view prefix =
        kind == "remote" ? kRemoteMismatchPrefix : kRuntimeMismatchPrefix;
    return zub::Err(std::string(prefix) + "：Console " + std::string(console::kConsoleVersion) +
                    " / 服务 " + server_version);
  }
  return {};
}

const char* flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace

CommandResult connect_target(const ConnectTargetArgs& args, AppState& state, AppHandle& app) {
  disconnect_inner(state);
  // Every kind that connects directly obeys the rule for "remote", so that a
  // password never travels in clear to a host that is not loopback.
  const bool direct = args.kind != "local" && args.kind != "ssh";
  if (direct) {
    if (auto rule = console::validate_remote_transport("remote", args.host, args.tls); !rule) {
      return std::move(rule).take_error();
    }
  }
  auto session = open_session(args, state, app);
  if (!session) return std::move(session).take_error();
  auto ping = (*session)->ping();
  if (!ping) return std::move(ping).take_error();
  if (auto gate = version_gate(args.kind, ping->version); !gate)
    return std::move(gate).take_error();
  if (args.kind == "local" && ping->unlocked) {
    (*session)->start_keep_alive();
  } else {
    ping->unlocked = false;
  }
  {
    auto target = state.target.lock();
    *target = console::CurrentTarget{args.kind,
                                     args.host,
                                     args.port,
                                     args.ssh_host,
                                     args.ssh_user,
                                     args.tls,
                                     args.tls_server_name,
                                     ping->version,
                                     ping->unlocked,
                                     session->get()};
  }
  {
    auto slot = state.session.lock();
    // A session that another connect stored meanwhile is ended before ours
    // goes in.
    slot->reset();
    *slot = std::move(*session);
  }
  return zub::grpc::to_json(*ping);
}

CommandResult disconnect(AppState& state, EventSink&) {
  disconnect_inner(state);
  return nlohmann::ordered_json(nullptr);
}

CommandResult ping_server(AppState& state, EventSink&) {
  auto client = copy_client(state);
  if (!client) return zub::Err(std::string(msg::kNotConnected));
  auto ping = zub::grpc::ping(*client);
  if (!ping) return std::move(ping).take_error();
  {
    auto target = state.target.lock();
    if (target->has_value()) {
      (*target)->server_version = ping->version;
      (*target)->unlocked = ping->unlocked;
    }
  }
  return zub::grpc::to_json(*ping);
}

CommandResult authenticate(const AuthenticateArgs& args, AppState& state, EventSink&) {
  zub::Result<zub::grpc::AuthResult> result = zub::Err("");
  {
    auto session = state.session.lock();
    if (*session == nullptr) {
      console::auth_log("authenticate: rejected: " + std::string(msg::kNotConnected));
      return zub::Err(std::string(msg::kNotConnected));
    }
    console::auth_log(std::string("authenticate: start email_set=") +
                      flag_text(!console::trim_unicode(args.email).empty()) +
                      " password_set=" + flag_text(!args.password.empty()) +
                      " totp_set=" + flag_text(!console::trim_unicode(args.totp).empty()) +
                      " remember=" + flag_text(args.remember_device) +
                      " retain=" + flag_text(args.retain_password));
    zub::grpc::CallStatus failure;
    result = (*session)->authenticate(args.email, args.password, args.totp, args.remember_device,
                                      args.retain_password, &failure);
    if (!result) {
      // Redacted from the status as the server sent it: its quoted text hides
      // the blanks that end a secret.
      console::auth_log("authenticate: transport error: " +
                            console::auth_log_part(zub::grpc::redacted_status_text(failure)),
                        console::Redaction::kDone);
      return std::move(result).take_error();
    }
    if (!result->error.empty()) {
      console::auth_log("authenticate: rejected: " + console::auth_log_part(result->error));
    } else if (result->need_2fa) {
      console::auth_log("authenticate: need 2FA");
    } else if (result->unlocked) {
      console::auth_log("authenticate: success");
      (*session)->start_keep_alive();
    } else {
      console::auth_log("authenticate: not unlocked");
    }
  }
  {
    auto target = state.target.lock();
    if (target->has_value()) (*target)->unlocked = result->unlocked;
  }
  return zub::grpc::to_json(*result);
}

CommandResult stop_service(AppState& state, EventSink&) {
  std::shared_ptr<Session> stopped;
  {
    auto session = state.session.lock();
    if (*session == nullptr) return zub::Err(std::string(msg::kNotConnected));
    if (auto shutdown = (*session)->shutdown(std::string(kStopReason)); !shutdown) {
      return std::move(shutdown).take_error();
    }
    // Taken out while the lock is still held, so a session that a later
    // connect stores is never the one dropped here.
    stopped = std::move(*session);
  }
  {
    // `stopped` is still alive, so its address cannot belong to a newer
    // session: only the record stored with it is cleared.
    auto target = state.target.lock();
    if (target->has_value() && (*target)->session == stopped.get()) target->reset();
  }
  stopped.reset();
  return nlohmann::ordered_json(nullptr);
}

CommandResult invoke_method(const InvokeMethodArgs& args, AppState& state, EventSink& events) {
  auto client = copy_client(state);
  if (!client) return zub::Err(std::string(msg::kNotConnected));
  auto result = zub::grpc::invoke(*client, args.method, args.project_root, args.workspace_plane,
                                  args.payload_json, 0);
  if (!result) return std::move(result).take_error();
  for (auto& event : result->events) {
    console::emit_action_event(events, args.action_key, args.project_root, args.method,
                               std::move(event));
  }
  return zub::grpc::to_json(*result);
}

CommandResult run_operation(const RunOperationArgs& args, AppState& state, EventSink& events) {
  auto client = copy_client(state);
  if (!client) return zub::Err(std::string(msg::kNotConnected));
  auto result = zub::grpc::run_operation(
      *client, args.operation, args.project_root, args.workspace_plane, args.payload_json,
      [&](nlohmann::json event) {
        console::emit_action_event(events, args.action_key, args.project_root, args.operation,
                                   std::move(event));
      });
  if (!result) return std::move(result).take_error();
  return zub::grpc::to_json(*result);
}

CommandResult get_active_operation(const GetActiveOperationArgs& args, AppState& state,
                                   EventSink&) {
  auto client = copy_client(state);
  if (!client) return zub::Err(std::string(msg::kNotConnected));
  auto result = zub::grpc::active_operation(*client, args.project_root);
  if (!result) return std::move(result).take_error();
  return *result;
}

CommandResult watch_operation(const WatchOperationArgs& args, AppState& state, EventSink& events) {
  auto client = copy_client(state);
  if (!client) return zub::Err(std::string(msg::kNotConnected));
  auto result = zub::grpc::watch_operation(
      *client, args.project_root, args.operation_id, [&](nlohmann::json event) {
        console::emit_action_event(events, args.action_key, args.project_root, args.operation,
                                   std::move(event));
      });
  if (!result) return std::move(result).take_error();
  return zub::grpc::to_json(*result);
}

}  // namespace zub::commands
