/*
 * Lets a test run commands and look at what they caused. call_async passes the name and arguments
 * to the table and turns the reply callback into a future, and call waits on that future. The app
 * records events, focus and exit requests under one mutex, since commands may run on other threads
 * than the test that reads the records.
 */
#include "console/commands/command_driver.h"

namespace zub::commands {

void RecordingApp::emit(const std::string& event, nlohmann::ordered_json payload) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back({event, std::move(payload)});
  changed_.notify_all();
}

void RecordingApp::focus_main_window() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++focus_requests_;
}

void RecordingApp::request_exit(int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  exit_requests_.push_back(status);
}

zub::Result<std::filesystem::path> RecordingApp::resource_dir() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (resource_dir_.empty()) return console::AppHandle::resource_dir();
  return resource_dir_;
}

void RecordingApp::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  resource_dir_ = std::move(dir);
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

bool RecordingApp::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  // The count is the total since construction, not new events: after 3 events, waiting for 2
  // returns true at once.
  return changed_.wait_for(guard, timeout, [&] { return events_.size() >= count; });
}

int RecordingApp::focus_requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return focus_requests_;
}

std::vector<int> RecordingApp::exit_requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return exit_requests_;
}

CommandDriver::CommandDriver() : table_(state_, app_, tasks_) {}

CommandDriver::~CommandDriver() {
  // Tasks refer to the state and the app: end them before those go.
  tasks_.join_all(std::chrono::hours(1));
}

std::future<CallOutcome> CommandDriver::call_async(const std::string& name,
                                                   const nlohmann::json& args) {
  // Shared because a promise cannot be copied and both the reply and the unknown-name branch need
  // it.
  auto promise = std::make_shared<std::promise<CallOutcome>>();
  std::future<CallOutcome> future = promise->get_future();
  const bool known = table_.dispatch(name, args, [promise](CommandResult result) {
    promise->set_value(CallOutcome{true, std::move(result)});
  });
  // dispatch does not call the reply for an unknown name, so the promise is set once; a second
  // set_value would throw.
  if (!known) promise->set_value(CallOutcome{false, zub::Err("unknown command")});
  return future;
}

CallOutcome CommandDriver::call(const std::string& name, const nlohmann::json& args,
                                std::chrono::milliseconds timeout) {
  std::future<CallOutcome> future = call_async(name, args);
  if (future.wait_for(timeout) != std::future_status::ready) {
    // The command is not cancelled; a late reply still sets the shared promise, whose value nobody
    // reads.
    return CallOutcome{true, zub::Err("timeout")};
  }
  return future.get();
}

}  // namespace zub::commands
