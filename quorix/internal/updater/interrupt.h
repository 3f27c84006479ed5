// Turns the first SIGINT into a call of `on_interrupt` (the cancellation of
// the running request); later ones are absorbed, so the process still
// answers. Every other signal keeps its default effect: a host that wants the
// sidecar gone ends it with SIGTERM or SIGKILL. While armed, SIGINT is
// blocked in every thread and taken by a dedicated watcher thread: arm before
// any other thread starts, and start children with an empty signal mask.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace quorix::updater {

class InterruptWatch {
 public:
  // Arms; `on_interrupt` runs on the watcher thread.
  explicit InterruptWatch(std::function<void()> on_interrupt);
  ~InterruptWatch();  // disarms
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  sigset_t signals_;
  sigset_t previous_;
  std::function<void()> on_interrupt_;
  bool fired_ = false;  // touched by the watcher thread only
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace quorix::updater
