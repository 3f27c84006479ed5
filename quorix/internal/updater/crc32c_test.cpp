#include "quorix/internal/updater/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace quorix::updater {
namespace {

// The check values of the Castagnoli polynomial's standard vectors.
TEST(Crc32c, StandardVectors) {
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  std::string ascending;
  for (int i = 0; i < 32; ++i) ascending.push_back(static_cast<char>(i));
  EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
}

}  // namespace
}  // namespace quorix::updater
