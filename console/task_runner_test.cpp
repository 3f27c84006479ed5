#include "console/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace zub::console {
namespace {

using namespace std::chrono_literals;

// A task that never ends on its own (a stream, a keep-alive) must not keep a
// later task from running.
TEST(TaskRunner, LongTasksDoNotStarveLaterOnes) {
  TaskRunner runner;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(runner.spawn([released] { released.wait(); }).ok());
  }
  std::promise<void> ran;
  ASSERT_TRUE(runner.spawn([&] { ran.set_value(); }).ok());
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(runner.join_all(10ms));
  release.set_value();
  EXPECT_TRUE(runner.join_all(5s));
  EXPECT_EQ(runner.running(), 0u);
}

TEST(TaskRunner, ExceptionsStayInsideTheTask) {
  TaskRunner runner;
  ASSERT_TRUE(runner.spawn([] { throw std::runtime_error("boom"); }).ok());
  std::atomic<bool> after{false};
  ASSERT_TRUE(runner.spawn([&] { after = true; }).ok());
  EXPECT_TRUE(runner.join_all(5s));
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace zub::console
