// A watchdog for tests of calls that must answer at once without growing
// memory: while a ResourceWatch lives, a thread samples the process's
// resident set, and when the scope outlasts its time limit or the resident
// set grows past its bound, it ends the test process with a message naming
// the call. A call stuck in a read can be neither interrupted nor waited for,
// so ending the process is how such a test fails instead of hanging or
// exhausting the machine. Limits are meant to be generous: only the fault
// exceeds them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zub::testing {

class ResourceWatch {
 public:
  ResourceWatch(std::string what, std::chrono::milliseconds time_limit,
                std::size_t growth_limit_bytes)
      : what_(std::move(what)),
        deadline_(std::chrono::steady_clock::now() + time_limit),
        growth_limit_(growth_limit_bytes),
        start_(resident_bytes()),
        watcher_([this] { watch(); }) {}
  ~ResourceWatch() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    watcher_.join();
  }
  ResourceWatch(const ResourceWatch&) = delete;
  ResourceWatch& operator=(const ResourceWatch&) = delete;

  // The process's resident set now (VmRSS), in bytes; 0 when unknown.
  static std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!wake_.wait_for(hold, std::chrono::milliseconds(2), [this] { return done_; })) {
      const std::size_t now = resident_bytes();
      if (now > start_ && now - start_ > growth_limit_) {
        fail("grew the resident set by " + std::to_string((now - start_) >> 20) + " MiB");
      }
      if (std::chrono::steady_clock::now() > deadline_) fail("did not answer in time");
    }
  }

  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s %s\n", what_.c_str(), why.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }

  const std::string what_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::size_t growth_limit_;
  const std::size_t start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace zub::testing
