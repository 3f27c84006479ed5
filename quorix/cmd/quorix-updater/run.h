// The program's entry: one mode per process (version, capabilities, apply
// worker, or one request read from standard input).
#pragma once

#include <string>
#include <vector>

namespace quorix::updater::cli {

// Runs with the arguments after the program name; returns the exit status:
// 2 for a bad command line or an empty or unreadable request, 1 when an event
// cannot be written or the worker fails, 0 otherwise (also when the answer
// reports a failure).
int run(const std::vector<std::string>& args);

}  // namespace quorix::updater::cli
