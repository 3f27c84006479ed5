/*
 * Blocks SIGINT in the constructing thread and collects it with sigwait on a watcher thread; the
 * destructor stops that thread before restoring the mask.
 */
#include "quorix/internal/updater/interrupt.h"

#include <pthread.h>

#include <ctime>
#include <utility>

namespace quorix::updater {

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  // Comes before the thread starts, which inherits this mask; sigwait needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  watcher_ = std::thread([this] {
    while (true) {
      int sig = 0;
      if (sigwait(&signals_, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (!fired_) on_interrupt_();
      fired_ = true;
    }
  });
}

InterruptWatch::~InterruptWatch() {
  // Set before the wake-up signal, so the watcher returns without reporting it as an interrupt.
  stopping_.store(true);
  pthread_kill(watcher_.native_handle(), SIGINT);
  watcher_.join();
  // Absorb what arrived meanwhile, so that unblocking cannot end the process.
  const timespec zero{};
  while (sigtimedwait(&signals_, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace quorix::updater
