// The one entry through which the page calls native code: 21 commands by
// exact name, five run at once on the calling (main) thread, sixteen as tasks
// of the task runner.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "console/app_state.h"
#include "console/commands/command_args.h"
#include "console/event_sink.h"
#include "console/task_runner.h"

namespace zub::commands {

// What a command's arguments are read against.
struct CommandEnv {
  console::AppState& state;
  console::AppHandle& app;
};

struct CommandSpec {
  std::string_view name;
  bool synchronous;
  // Reads the arguments; answers the command body or the argument error.
  zub::Result<CommandBody> (*bind)(const nlohmann::json& args, CommandEnv env);
};

// Every command the page may call, in table order.
std::span<const CommandSpec> command_specs();

// Receives a command's answer exactly once: on the calling thread for a
// synchronous command or an argument error, on a task thread otherwise.
using Reply = std::function<void(CommandResult)>;

class CommandTable {
 public:
  CommandTable(console::AppState& state, console::AppHandle& app, console::TaskRunner& tasks);

  // Returns false, without calling `reply`, when `name` is no command (the
  // shell answers unknown names itself). Otherwise `reply` gets the result.
  bool dispatch(std::string_view name, const nlohmann::json& args, Reply reply);

 private:
  CommandEnv env_;
  console::TaskRunner& tasks_;
};

}  // namespace zub::commands
