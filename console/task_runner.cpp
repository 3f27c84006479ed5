#include "console/task_runner.h"

#include <algorithm>
#include <system_error>

namespace zub::console {

TaskRunner::~TaskRunner() {
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    if (task->thread.joinable()) task->thread.join();
  }
}

zub::Status TaskRunner::spawn(std::function<void()> body) {
  auto task = std::make_shared<Task>();
  std::lock_guard<std::mutex> guard(mutex_);
  reap_finished_locked();
  try {
    // The thread only touches `task->done` under mutex_, which this function
    // holds until the Task is in the list.
    task->thread = std::thread([this, task, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        // Nothing may cross the thread's edge; the command already answered or
        // its reply was dropped with it.
      }
      body = nullptr;
      std::lock_guard<std::mutex> done_guard(mutex_);
      task->done = true;
      ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    return zub::Err(std::string("无法启动后台任务: ") + e.what());
  }
  tasks_.push_back(std::move(task));
  return {};
}

void TaskRunner::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      // The thread has set done as its last step; joining is immediate.
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskRunner::join_all(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  const bool all_done = ended_.wait_for(guard, timeout, [&] {
    return std::all_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return t->done; });
  });
  reap_finished_locked();
  return all_done;
}

std::size_t TaskRunner::running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->done; }));
}

}  // namespace zub::console
