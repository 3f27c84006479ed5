// Runs the asynchronous commands. Every task gets a thread of its own, so a
// long stream or keep-alive never holds up a later command, and every thread
// is joined: finished ones on the next spawn, the rest at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "console/result.h"

namespace zub::console {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Joins every task; blocks until they have all ended.
  ~TaskRunner();

  // Starts `task` on a new thread. Fails only when no thread can be created.
  // An exception escaping `task` is caught and dropped at the thread's edge.
  zub::Status spawn(std::function<void()> task);

  // Waits up to `timeout` for all tasks to end and joins them. Returns false
  // when some are still running (they stay owned by the runner).
  bool join_all(std::chrono::milliseconds timeout);

  // Number of tasks that have not ended yet.
  std::size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace zub::console
