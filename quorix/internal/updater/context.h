// Cancellation of the running request. The first interrupt signal cancels it;
// operations that wait on the network or on retry delays poll Cancelled() or
// sleep through SleepFor so that they stop early and report their ordinary
// failure for that step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorix::updater {

class Context {
 public:
  // Marks the request cancelled and wakes every SleepFor. Safe from any
  // thread; repeated calls do nothing more.
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool Cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  // Waits `duration` unless cancelled first; true when the whole wait passed.
  bool SleepFor(std::chrono::nanoseconds duration) const {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, duration, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace quorix::updater
