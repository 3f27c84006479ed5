// A private Zub home and configuration directory for one test that runs the
// local-server flow: ZUB_HOME and XDG_CONFIG_HOME point into a scratch
// directory, an optional script for the stand-in zub-server is handed down
// through the environment, and any server started there is ended with the
// test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/scratch/scratch_dir.h"

namespace zub::testing {

class LocalHome {
 public:
  LocalHome() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(config());
    setenv("ZUB_HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    unsetenv("ZUB_FAKE_SERVER_SCRIPT");
  }
  ~LocalHome() {
    stop_server();
    unsetenv("ZUB_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("ZUB_FAKE_SERVER_SCRIPT");
    unsetenv("ZUB_FAKE_SERVER_RECORD");
  }

  std::filesystem::path home() const { return std::filesystem::path(scratch_.path()) / "zub"; }
  std::filesystem::path config() const { return std::filesystem::path(scratch_.path()) / "config"; }
  std::filesystem::path metadata() const { return home() / "run" / "server.json"; }
  std::filesystem::path record() const {
    return std::filesystem::path(scratch_.path()) / "calls.jsonl";
  }
  std::filesystem::path scratch() const { return scratch_.path(); }

  // The script that the next started zub-server (and its --version) reads;
  // the server records its calls into record().
  void set_server_script(const nlohmann::json& script) {
    const std::string path = scratch_ / ("script-" + std::to_string(++scripts_) + ".json");
    std::ofstream(path) << script.dump();
    setenv("ZUB_FAKE_SERVER_SCRIPT", path.c_str(), 1);
    setenv("ZUB_FAKE_SERVER_RECORD", record().c_str(), 1);
  }

  // The pid that run/server.json names, if any.
  std::optional<pid_t> server_pid() const {
    std::ifstream in(metadata());
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object() || !doc.contains("pid") || !doc["pid"].is_number_integer()) {
      return std::nullopt;
    }
    return doc["pid"].get<pid_t>();
  }

  // Ends the server that run/server.json names and waits until it is gone.
  void stop_server() {
    const auto pid = server_pid();
    if (!pid || *pid <= 1 || *pid == ::getpid()) return;
    ::kill(*pid, SIGKILL);
    for (int i = 0; i < 200 && ::kill(*pid, 0) == 0 && !is_zombie(*pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    std::filesystem::remove(metadata(), ec);
  }

  // The methods the stand-in server saw, "Invoke:<method>" for invokes, in
  // order, with each request's fields as JSON.
  std::vector<nlohmann::json> recorded_lines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  static bool is_zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // The process may end between open and read; reading through the stream
    // (not its buffer) turns that into an empty text instead of an exception.
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }

 private:
  zub::scratch::ScratchDir scratch_;
  int scripts_ = 0;
};

}  // namespace zub::testing
