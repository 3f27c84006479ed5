/*
 * Makes version-4 UUIDs from sixteen random bytes, taken from the kernel or else from
 * std::random_device.
 */
#include "console/random_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace zub::console {

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // A signal may interrupt the call before it delivers bytes; that is retried, not treated as
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < bytes.size()) {
    std::random_device device;
    // Refills all sixteen bytes, including those getrandom had delivered.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace zub::console
