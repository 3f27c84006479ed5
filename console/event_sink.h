// How console code reaches the page and the window without knowing the shell.
// The GTK shell implements AppHandle; tests replace it with a recording one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "console/result.h"

namespace zub::console {

// Emits a named event with a JSON payload to every listener of the page.
// Thread-safe: callable from any thread; events from one thread arrive in the
// order in which they were emitted. Failures to deliver are ignored.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, nlohmann::ordered_json payload) = 0;
};

// The application handle: events plus the few window and program requests
// that commands make. Every method is thread-safe; the shell carries the
// request out on its main thread.
class AppHandle : public EventSink {
 public:
  // Shows the window `main`, unminimizes it and gives it the focus. Does
  // nothing when there is no window.
  virtual void focus_main_window() = 0;
  // Ends the program with `status` once the main loop has wound down.
  virtual void request_exit(int status) = 0;
  // The directory of the program's resources and the per-user application
  // data directory (see console/app_dirs.h); each may fail with a text.
  virtual zub::Result<std::filesystem::path> resource_dir();
  virtual zub::Result<std::filesystem::path> app_data_dir();
};

}  // namespace zub::console
