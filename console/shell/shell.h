// The window shell: one GtkApplication (single instance on the session bus)
// with the hidden window `main`, a WebKit web view on the app's own scheme,
// the IPC bridge and the native-to-page events.
//
// GTK and WebKit are touched on the main thread only. emit(),
// focus_main_window() and request_exit() may be called from any thread; they
// queue their work for the main loop.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/event_sink.h"
#include "console/result.h"
#include "console/webui/context/application_context.h"

namespace zub::shell {

// Answers one page call; called at most once, from any thread.
using CommandReply = std::function<void(zub::Result<nlohmann::ordered_json>)>;

struct ShellCallbacks {
  // After the window `main` exists, with the process's own arguments.
  std::function<void(const std::vector<std::string>& args)> setup;
  // In the running instance, with a later launch's arguments and directory.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_launch;
  // A page call; returns false when the command name is unknown.
  std::function<bool(const std::string& name, const nlohmann::json& args, CommandReply reply)>
      command;
};

// Test switches read from the environment. Both are off unless set.
struct ShellTestHooks {
  // ZUB_TEST_AUTOMATION=1 and "--automation" among the arguments: allow
  // WebKitWebDriver to drive the window.
  bool automation = false;
  // ZUB_STARTUP_PROBE=<file>: the page's first script run writes its wall
  // clock time (ms since the epoch) into <file>.
  std::string startup_probe_file;
};

class Shell : public console::AppHandle {
 public:
  // Fails when the display cannot be opened or the window cannot be set up.
  static zub::Result<std::unique_ptr<Shell>> create(const webui::ApplicationContext& context,
                                                    ShellCallbacks callbacks);
  ~Shell() override;

  // Runs the main loop until the program ends; returns the exit status.
  int run(int argc, char** argv);

  void emit(const std::string& event, nlohmann::ordered_json payload) override;
  void focus_main_window() override;
  void request_exit(int status) override;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zub::shell
