/*
 * Death tests for two start-up failures of run(): each must end the process with status 101 and a
 * given message on standard error.
 */
#include "console/run.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zub::console {
namespace {

webui::ApplicationContext failing_context() { throw std::bad_alloc(); }

TEST(RunDeathTest, ContextFailureEndsWith101BeforeAnyWindow) {
  char arg0[] = "zub-console";
  char* argv[] = {arg0, nullptr};
  EXPECT_EXIT(run(1, argv, &failing_context), ::testing::ExitedWithCode(101),
              "the generated application context failed during its creation");
}

TEST(RunDeathTest, ShellFailureEndsWith101) {
  char arg0[] = "zub-console";
  char* argv[] = {arg0, nullptr};
  // The statement runs in the child process, so the test program itself keeps its display
  // variables.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        run(1, argv);
      },
      ::testing::ExitedWithCode(101), "error while running Zub console: ");
}

}  // namespace
}  // namespace zub::console
