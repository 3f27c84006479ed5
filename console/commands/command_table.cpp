/*
 * Maps each command name to a row that reads the arguments and returns a body to run afterwards.
 * dispatch finds the row, binds the arguments on the calling thread, then runs the body there or
 * on a task, as the row's synchronous flag says. A result, an argument error or a failed task
 * start goes to the reply callback; an unknown name is told by the return value instead.
 */
#include "console/commands/command_table.h"

#include <array>
#include <exception>

#include "console/commands/connection_commands.h"
#include "console/commands/session_commands.h"
#include "console/commands/update_commands.h"

namespace zub::commands {

namespace {

using nlohmann::json;
using Bound = zub::Result<CommandBody>;

// Braced initialisers evaluate left to right, so keys are read in row order.
constexpr std::array<CommandSpec, 21> kCommands = {{
    // Synchronous commands.
    {"list_connections", true,
     [](const json& a, CommandEnv env) -> Bound {
       // No key is read, so no error can be stored and bind returns the body; extra keys, or
       // arguments that are no object, are ignored.
       return ArgReader("list_connections", a).bind([env] { return list_connections(env.state); });
     }},
    {"take_open_intent", true,
     [](const json& a, CommandEnv env) -> Bound {
       return ArgReader("take_open_intent", a).bind([env]() -> CommandResult {
         auto intent = console::take_open_intent(env.state);
         // No pending intent is a success whose value is JSON null, not an error.
         if (!intent) return nlohmann::ordered_json(nullptr);
         return nlohmann::ordered_json(console::open_intent_name(*intent));
       });
     }},
    {"load_saved_password", true,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("load_saved_password", a);
       LoadSavedPasswordArgs x{r.text("id")};
       // The body captures copies of env and x, not the reader or the JSON, because it runs after
       // this function has returned. If "id" was bad, x holds an empty string, but bind returns
       // the error and the body is dropped.
       return r.bind([env, x] { return load_saved_password(x, env.state); });
     }},
    {"get_console_update_prefs", true,
     [](const json& a, CommandEnv env) -> Bound {
       return ArgReader("get_console_update_prefs", a).bind([env] {
         return get_console_update_prefs(env.state);
       });
     }},
    {"set_console_update_channel", true,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("set_console_update_channel", a);
       // Only the type is checked here; any string, even an empty one, reaches
       // set_console_update_channel.
       SetConsoleUpdateChannelArgs x{r.text("channel")};
       return r.bind([env, x] { return set_console_update_channel(x, env.state); });
     }},
    // Asynchronous commands.
    {"check_console_update", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("check_console_update", a);
       // The key is required: leaving "force" out is an error, not false.
       CheckConsoleUpdateArgs x{r.flag("force")};
       return r.bind([env, x] { return check_console_update(x, env.state, env.app); });
     }},
    {"install_console_update", false,
     [](const json& a, CommandEnv env) -> Bound {
       return ArgReader("install_console_update", a).bind([env] {
         return install_console_update(env.state, env.app);
       });
     }},
    {"discover_connections", false,
     [](const json& a, CommandEnv env) -> Bound {
       return ArgReader("discover_connections", a).bind([env] {
         return discover_connections(env.state, env.app);
       });
     }},
    {"save_connection", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("save_connection", a);
       // A null "conn" fails first, so a mistyped "password" beside it goes unreported. An absent
       // password gives no value while "" gives an empty string, so the body can tell the two
       // apart.
       SaveConnectionArgs x{r.converted("conn", &connections::saved_connection_from_json),
                            r.optional_text("password")};
       return r.bind([env, x] { return save_connection(x, env.state, env.app); });
     }},
    {"delete_connection", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("delete_connection", a);
       DeleteConnectionArgs x{r.text("id")};
       return r.bind([env, x] { return delete_connection(x, env.state, env.app); });
     }},
    {"probe_remote_host", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("probe_remote_host", a);
       // Key lookup is case-sensitive: "sshtarget" would count as missing.
       ProbeRemoteHostArgs x{r.text("sshTarget")};
       return r.bind([env, x] { return probe_remote_host(x, env.state, env.app); });
     }},
    {"provision_remote_host", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("provision_remote_host", a);
       ProvisionRemoteHostArgs x{r.text("alias"), r.text("sshTarget"), r.text("confirm"),
                                 r.text("actionKey")};
       return r.bind([env, x] { return provision_remote_host(x, env.state, env.app); });
     }},
    {"connect_target", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("connect_target", a);
       // Every key must be present, even those a given kind may not use, but text accepts "", so a
       // caller can send an empty "sshHost". The port may come as 8080 or 8080.0.
       ConnectTargetArgs x{r.text("kind"),         r.text("host"),    r.port("port"),
                           r.text("sshHost"),      r.text("sshUser"), r.flag("tls"),
                           r.text("tlsServerName")};
       return r.bind([env, x] { return connect_target(x, env.state, env.app); });
     }},
    {"disconnect", false,
     [](const json& a, CommandEnv env) -> Bound {
       return ArgReader("disconnect", a).bind([env] { return disconnect(env.state, env.app); });
     }},
    {"stop_service", false,
     [](const json& a, CommandEnv env) -> Bound {
       return ArgReader("stop_service", a).bind([env] { return stop_service(env.state, env.app); });
     }},
    {"ping_server", false,
     [](const json& a, CommandEnv env) -> Bound {
       return ArgReader("ping_server", a).bind([env] { return ping_server(env.state, env.app); });
     }},
    {"authenticate", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("authenticate", a);
       // The flags must be JSON booleans; 1 or "true" is refused.
       AuthenticateArgs x{r.text("email"), r.text("password"), r.text("totp"),
                          r.flag("rememberDevice"), r.flag("retainPassword")};
       return r.bind([env, x] { return authenticate(x, env.state, env.app); });
     }},
    {"invoke_method", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("invoke_method", a);
       InvokeMethodArgs x{r.text("method"), r.text("projectRoot"), r.text("workspacePlane"),
                          r.text("payloadJson"), r.text("actionKey")};
       return r.bind([env, x] { return invoke_method(x, env.state, env.app); });
     }},
    {"run_operation", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("run_operation", a);
       // All five values are strings, so two swapped reads would still compile and fill the wrong
       // fields. "payloadJson" must be JSON already written out as a string; a nested object is
       // refused.
       RunOperationArgs x{r.text("operation"), r.text("projectRoot"), r.text("workspacePlane"),
                          r.text("payloadJson"), r.text("actionKey")};
       return r.bind([env, x] { return run_operation(x, env.state, env.app); });
     }},
    {"get_active_operation", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("get_active_operation", a);
       GetActiveOperationArgs x{r.text("projectRoot")};
       return r.bind([env, x] { return get_active_operation(x, env.state, env.app); });
     }},
    {"watch_operation", false,
     [](const json& a, CommandEnv env) -> Bound {
       ArgReader r("watch_operation", a);
       // With only "projectRoot" given, the error names "operationId", the next key read.
       WatchOperationArgs x{r.text("projectRoot"), r.text("operationId"), r.text("actionKey"),
                            r.text("operation")};
       return r.bind([env, x] { return watch_operation(x, env.state, env.app); });
     }},
}};

// Runs a command body; an exception (out of memory, a JSON fault) becomes an
// error answer instead of crossing a thread or C callback edge.
CommandResult run_guarded(const CommandBody& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return zub::Err(std::string("内部错误: ") + e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no what() to add.
    return zub::Err("内部错误");
  }
}

}  // namespace

// The span stays valid for the whole run because the table has static storage.
std::span<const CommandSpec> command_specs() { return kCommands; }

CommandTable::CommandTable(console::AppState& state, console::AppHandle& app,
                           console::TaskRunner& tasks)
    : env_{state, app}, tasks_(tasks) {}

bool CommandTable::dispatch(std::string_view name, const nlohmann::json& args, Reply reply) {
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& s : kCommands) {
    if (s.name == name) spec = &s;
  }
  if (spec == nullptr) return false;

  // Binding has its own try block because it runs before run_guarded; a failed allocation while
  // copying strings becomes an error reply.
  zub::Result<CommandBody> bound = [&]() -> zub::Result<CommandBody> {
    try {
      return spec->bind(args, env_);
    } catch (const std::exception& e) {
      return zub::Err(std::string("内部错误: ") + e.what());
    }
  }();
  if (!bound.ok()) {
    // Still returns true afterwards, since the command exists and has been answered.
    reply(std::move(bound).take_error());
    return true;
  }
  if (spec->synchronous) {
    // The reply is called before dispatch returns, so a slow synchronous body holds up the caller.
    reply(run_guarded(*bound));
    return true;
  }
  // The reply is shared so that it survives a failed spawn.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  zub::Status started = tasks_.spawn(
      [body = std::move(bound).value(), shared_reply] { (*shared_reply)(run_guarded(body)); });
  // The task answers when it starts and this line answers when it does not, so a caller waiting on
  // the reply is not left hanging.
  if (!started.ok()) (*shared_reply)(std::move(started).take_error());
  return true;
}

}  // namespace zub::commands
