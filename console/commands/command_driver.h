// A headless stand-in for the window, for command tests: owns an AppState,
// a task runner and the command table, records every emitted event and
// window request, and calls commands by name with a JSON argument object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/app_state.h"
#include "console/commands/command_table.h"
#include "console/event_sink.h"
#include "console/task_runner.h"

namespace zub::commands {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// An AppHandle that remembers what it was asked to do.
class RecordingApp : public console::AppHandle {
 public:
  void emit(const std::string& event, nlohmann::ordered_json payload) override;
  void focus_main_window() override;
  void request_exit(int status) override;
  // The platform's directory unless a test set one.
  zub::Result<std::filesystem::path> resource_dir() override;
  void set_resource_dir(std::filesystem::path dir);

  std::vector<RecordedEvent> events() const;
  // Waits until at least `count` events were emitted; false on timeout.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
  int focus_requests() const;
  std::vector<int> exit_requests() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  int focus_requests_ = 0;
  std::vector<int> exit_requests_;
  std::filesystem::path resource_dir_;
};

struct CallOutcome {
  // False when the name is no command; `result` is then an error.
  bool known = false;
  CommandResult result = zub::Err("no answer");
};

class CommandDriver {
 public:
  CommandDriver();
  ~CommandDriver();

  // Calls a command and waits for its answer (up to `timeout`; a command that
  // has not answered by then yields known == true and the error "timeout").
  CallOutcome call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Calls a command and returns at once; the future gets its answer.
  std::future<CallOutcome> call_async(const std::string& name, const nlohmann::json& args);

  console::AppState& state() { return state_; }
  RecordingApp& app() { return app_; }
  console::TaskRunner& tasks() { return tasks_; }

 private:
  console::AppState state_;
  RecordingApp app_;
  console::TaskRunner tasks_;
  CommandTable table_;
};

}  // namespace zub::commands
