#include "console/run.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "console/app_state.h"
#include "console/commands/command_table.h"
#include "console/grpc/raw_call.h"
#include "console/shell/shell.h"
#include "console/task_runner.h"

namespace zub::console {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long finished-loop clean-up waits for commands still running (streams,
// keep-alives) before the process leaves without them.
constexpr auto kTaskGrace = std::chrono::seconds(2);

struct ContextJob {
  ContextBuilder build;
  std::optional<webui::ApplicationContext> context;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = job->build();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
webui::ApplicationContext build_on_context_thread(ContextBuilder build) {
  ContextJob job{build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(std::string("fatal runtime error: unable to create thread with 8MiB stack: ") +
          std::strerror(rc));
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during its creation");
  return std::move(*job.context);
}

}  // namespace

int run(int argc, char** argv, ContextBuilder build_context) {
  // Writes to closed pipes and sockets report EPIPE instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);

  AppState state;
  TaskRunner tasks;
  const webui::ApplicationContext context = build_on_context_thread(build_context);

  shell::Shell* shell_ptr = nullptr;
  std::optional<commands::CommandTable> table;
  shell::ShellCallbacks callbacks;
  callbacks.setup = [&](const std::vector<std::string>& args) {
    enqueue_open_intents(*shell_ptr, state, args);
    focus_main_window(*shell_ptr);
  };
  callbacks.second_launch = [&](const std::vector<std::string>& args, const std::string&) {
    enqueue_open_intents(*shell_ptr, state, args);
    focus_main_window(*shell_ptr);
  };
  callbacks.command = [&](const std::string& name, const nlohmann::json& args,
                          shell::CommandReply reply) {
    return table->dispatch(name, args, std::move(reply));
  };

  auto shell = shell::Shell::create(context, std::move(callbacks));
  if (!shell.ok()) fatal("fatal: error while running Zub console: " + shell.error());
  shell_ptr = shell->get();
  table.emplace(state, *shell_ptr, tasks);

  const int status = (*shell)->run(argc, argv);

  // Open streams and stalled calls would hold their tasks; end them so the
  // tasks can be joined.
  grpc::cancel_all_calls();
  if (!tasks.join_all(kTaskGrace)) {
    // A command still blocks on the network: do not wait for it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace zub::console
