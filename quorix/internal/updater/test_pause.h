// Fixed points of the apply, and of the undo of an apply, at which a test
// can stop the process to kill it there: QUORIX_TEST_PAUSE_AT names one
// point ("entry:12", "moved:3", "baseline", "commit", "pointer", or
// "undo:5" after five entries undone, by the worker or by the recovery a
// request runs; "claim", an apply request holding its plan's lock just
// before it saves its session, and "cleanup", holding it just before the
// staged root goes), honoured only under test automation
// (ZUB_TEST_AUTOMATION=1). At that point the process stops itself with
// SIGSTOP, so a test sees it stopped and kills it at a known step instead
// of racing it. Without both variables nothing ever stops.
#pragma once

#include <string>
#include <string_view>

namespace quorix::updater {

class TestPause {
 public:
  // Reads the two variables once.
  TestPause();

  // Stops this process when `point` (with `n` appended as ":n" when n > 0)
  // is the named one.
  void At(std::string_view point, size_t n = 0) const;

 private:
  std::string point_;
  size_t n_ = 0;
};

}  // namespace quorix::updater
