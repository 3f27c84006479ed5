/*
 * Checks contexts from the outside with real waits of milliseconds. One test reads the state of a
 * three-level chain after a cancel in its middle, one lets a deadline pass, and one cancels from a
 * second thread while the main thread sleeps.
 */
#include "quorix/sdk/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(SdkContextTest, CancelEndsChildrenNotParents) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  EXPECT_TRUE(grandchild.Err().ok());
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(kCanceledKind));
  EXPECT_FALSE(root.Done());
}

TEST(SdkContextTest, DeadlineEndsTheContext) {
  Context ctx = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Wait(10s));  // returns at the deadline, not after 10 s
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(kDeadlineKind));
  // The earliest deadline of the chain is reported.
  Context outer = Context().WithTimeout(1s);
  EXPECT_EQ(outer.WithTimeout(1h).Deadline(), outer.Deadline());
}

TEST(SdkContextTest, WaitWakesOnAncestorCancel) {
  Context root;
  Context leaf = root.WithCancel().WithCancel();
  // The 20 ms delay lets the main thread enter Wait first, so the cancel has to wake a sleeper two
  // levels below the root. The 10 s bound tells that wake-up from a full 30 s sleep.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(leaf.Wait(30s));
  EXPECT_LT(Context::Clock::now() - start, 10s);
  t.join();
  EXPECT_FALSE(Context().Wait(1ms));  // a live context sleeps the whole time
}

}  // namespace
}  // namespace quorix::sdk
