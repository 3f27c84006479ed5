// Runs a sidecar program as a host does: request bytes in, event frames,
// standard error and exit status out, with hooks to signal the process while
// it runs and to watch its output as it arrives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"

namespace zub::sidecar_process {

struct Outcome {
  int status = -1;  // exit status; -1 when killed by a signal or timed out
  int signal = 0;   // the signal that ended it, 0 otherwise
  std::string out;
  std::string err;
};

struct SpawnOptions {
  bool close_stdin = true;          // close stdin once the input is written
  bool close_stdout_early = false;  // the host stops reading at once
  // Runs once the process started, before any input is written.
  std::function<void(pid_t)> before_input = nullptr;
  // Runs whenever more standard output arrived, with all of it so far.
  std::function<void(pid_t, const std::string&)> on_output = nullptr;
  // Longest run before the process is killed and the test fails.
  std::chrono::seconds limit{20};
  // "NAME=value" entries set for the process on top of this one's environment.
  std::vector<std::string> env = {};
};

// Starts `program` with `args`, feeds `input` and collects both output
// streams until it exits.
Outcome Run(const std::string& program, std::vector<std::string> args, const std::string& input,
            const SpawnOptions& opts = {});

// The frame of one message, as a host writes a request.
std::string Frame(const google::protobuf::Message& message);

// The event frames of a run's standard output; a frame that does not decode
// or a cut-off tail is an error (returned as false with `error` set).
bool DecodeEvents(const std::string& out, std::vector<quorix::updater::v1::UpdaterEvent>* events,
                  std::string* error);

}  // namespace zub::sidecar_process
