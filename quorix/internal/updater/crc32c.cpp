/*
 * Computes the checksum one byte at a time with a table of 256 remainders built at compile time.
 */
#include "quorix/internal/updater/crc32c.h"

#include <array>

namespace quorix::updater {
namespace {

// The reflected polynomial 0x1EDC6F41.
constexpr uint32_t kPolynomial = 0x82F63B78;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // The reflected form handles the lowest bit first, hence the right shift.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kPolynomial : 0);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t crc32c(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) crc = (crc >> 8) ^ kTable[(crc ^ static_cast<uint8_t>(c)) & 0xFF];
  // With no bytes, inverting the all-ones start value gives 0.
  return ~crc;
}

}  // namespace quorix::updater
