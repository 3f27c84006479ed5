/*
 * Reads a point such as "moved:3" into a name and a number once, at construction; each call of At
 * compares both and raises SIGSTOP only when they match.
 */
#include "quorix/internal/updater/test_pause.h"

#include <signal.h>

#include <cstdlib>

namespace quorix::updater {

TestPause::TestPause() {
  const char* automation = std::getenv("ZUB_TEST_AUTOMATION");
  const char* at = std::getenv("QUORIX_TEST_PAUSE_AT");
  if (automation == nullptr || std::string_view(automation) != "1" || at == nullptr) return;
  std::string_view text = at;
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    n_ = std::strtoul(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
    if (n_ == 0) return;  // ":0" names no point
    text = text.substr(0, colon);
  }
  point_ = text;
}

void TestPause::At(std::string_view point, size_t n) const {
  // With pausing off, point_ stays empty and every call returns here.
  if (point_.empty() || point != point_ || n != n_) return;
  ::raise(SIGSTOP);
}

}  // namespace quorix::updater
