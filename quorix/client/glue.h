// The process layer of the sidecar client: where the sidecar program is, how
// one run of it goes, and how a run is cancelled. DefaultGlue runs the real
// program; other implementations can stand in for it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::client {

namespace pb = quorix::updater::v1;

// Kind of the error locate returns when no candidate is a regular file.
inline constexpr const char* kNotFound = "not_found";

// Receives each decoded event of a run, in output order.
using EventCallback = std::function<void(const pb::UpdaterEvent&)>;

class Glue {
 public:
  virtual ~Glue() = default;
  // The sidecar program for this runtime description.
  virtual Result<std::filesystem::path> locate(const pb::Runtime& runtime) = 0;
  // One run: `input` on the program's standard input (then closed), every
  // event of its standard output to `on_event`. Success only when the output
  // decoded cleanly and the program exited with status 0.
  virtual Error run(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::string_view input, const EventCallback& on_event) = 0;
  // Ends the run in progress, if any.
  virtual Error cancel() = 0;
};

}  // namespace quorix::client
