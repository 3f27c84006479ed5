/*
 * Sends real SIGINTs to the test process while a watch is armed and observes the callback through
 * a context or a counter. The last test arms no watch and shows what Wait returns when its time
 * runs out.
 */
#include "quorix/internal/updater/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "quorix/sdk/context.h"

namespace quorix::updater {
namespace {

using namespace std::chrono_literals;

// Polls for up to 500 times 10 ms, about five seconds, and returns early once cancelled.
bool WaitCancelled(const sdk::Context& ctx) {
  for (int i = 0; i < 500 && !ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
  return ctx.Done();
}

TEST(UpdaterInterruptWatch, FirstSignalCancelsLaterOnesAreAbsorbed) {
  sdk::Context ctx;
  {
    InterruptWatch watch([&ctx] { ctx.Cancel(); });
    EXPECT_FALSE(ctx.Done());
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(WaitCancelled(ctx));
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
  }
  // Still alive, and the signal mask is restored.
  sigset_t mask;
  // With a null new set this only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
}

TEST(UpdaterInterruptWatch, OnlyTheFirstInterruptIsReported) {
  std::atomic<int> calls{0};
  {
    InterruptWatch watch([&calls] { ++calls; });
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(kill(getpid(), SIGINT), 0);
      // Waits for the first call before sending more, since pending SIGINTs merge into one. Once
      // calls is 1 the loop ends at once.
      for (int j = 0; j < 500 && calls == 0; ++j) std::this_thread::sleep_for(1ms);
    }
    // Leaves the watcher time to make a wrong second call before it is disarmed.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(calls, 1);
}

TEST(UpdaterInterruptWatch, CancelWakesASleeper) {
  sdk::Context ctx;
  InterruptWatch watch([&ctx] { ctx.Cancel(); });
  std::thread sender([] {
    std::this_thread::sleep_for(50ms);
    kill(getpid(), SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.Wait(60s));
  // Far below the 60 s limit, so the wait ended by the cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  sender.join();
}

TEST(UpdaterInterruptWatch, UncancelledSleepRunsOut) {
  sdk::Context ctx;
  EXPECT_FALSE(ctx.Wait(1ms));
}

}  // namespace
}  // namespace quorix::updater
