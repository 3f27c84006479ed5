/*
 * Checks that a staged root spelled with or without a trailing slash leads to the same lock file.
 */
#include "quorix/internal/updater/plan_lock.h"

#include <gtest/gtest.h>

namespace quorix::updater {
namespace {

TEST(PlanLock, ItsFileLiesBesideTheStagedRoot) {
  EXPECT_EQ(planLockPath("/data/staging/plan-1"), "/data/staging/plan-1.lock");
  EXPECT_EQ(planLockPath("/data/staging/plan-1/"), "/data/staging/plan-1.lock");
}

}  // namespace
}  // namespace quorix::updater
