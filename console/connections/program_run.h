// Running a short-lived program from the console and waiting for it
// (`kill`, the suite programs' "--version").
#pragma once

#include <string>
#include <vector>

#include "console/result.h"

namespace zub::connections {

struct ProgramExit {
  int status = -1;     // exit status; -1 when it ended by a signal
  std::string output;  // standard output when captured
};

// Runs `argv` (argv[0] looked up in the search path unless it holds a "/")
// and waits for it. With `capture`, standard input is the null device,
// standard output is captured and standard error discarded; otherwise the
// console's standard streams are inherited. Fails with the system's error
// text when the program cannot be started.
zub::Result<ProgramExit> run_program(const std::vector<std::string>& argv, bool capture);

}  // namespace zub::connections
