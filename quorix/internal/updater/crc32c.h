// CRC-32C (the Castagnoli polynomial, as iSCSI, ext4 and many write-ahead
// logs frame their records with): the check each journal entry carries, so
// that a reader tells an entry damaged in place from one cut at the end.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorix::updater {

// The CRC-32C of `bytes` (crc32c("123456789") is 0xE3069283).
uint32_t crc32c(std::string_view bytes);

}  // namespace quorix::updater
