// Turns the first SIGINT or SIGTERM into a cancellation of the running
// request; later ones are absorbed, so the process still answers. While
// armed, both signals are blocked in every thread and taken by a dedicated
// watcher thread: arm before any other thread starts, and start children with
// an empty signal mask.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "quorix/internal/updater/context.h"

namespace quorix::updater {

class InterruptWatch {
 public:
  explicit InterruptWatch(Context& ctx);  // arms
  ~InterruptWatch();                      // disarms
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  sigset_t signals_;
  sigset_t previous_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace quorix::updater
