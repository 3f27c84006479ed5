// The process-based Glue: finds quorix-updater on disk and runs it once per
// request, one child at a time, with standard error shared with the console.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "quorix/client/glue.h"

namespace quorix::client {

class DefaultGlue final : public Glue {
 public:
  // Candidates, first regular file (after following links) wins: the
  // runtime's sidecar_path; $QUORIX_UPDATER; <install_root>/quorix-updater;
  // quorix-updater beside the running program; <install_root>/<sidecar_relpath>.
  // None: "sidecar not found" (kind kNotFound).
  Result<std::filesystem::path> locate(const pb::Runtime& runtime) override;

  // Starts the program with pipes for standard input and output, writes the
  // input and closes it, reads the output in chunks of 8,192 bytes and hands
  // each completed event on before reading further. At the end of the output
  // waits for the child; a status other than success fails with "sidecar
  // exited with exit status: N" or "... signal: N (SIGNAME)". A write, read or
  // decode failure ends the run at once; that child is reaped in the
  // background. No time limit.
  Error run(const std::filesystem::path& program, const std::vector<std::string>& args,
            std::string_view input, const EventCallback& on_event) override;

  // Kills the child of the run in progress; success when there is none.
  Error cancel() override;

 private:
  struct Child {
    pid_t pid = -1;
    std::mutex mutex;  // held while waiting for the child and while killing it
    bool reaped = false;
    // Leaves the child to a background waiter; cancel no longer signals it.
    void hand_to_reaper();
  };

  std::mutex mutex_;  // guards child_
  std::shared_ptr<Child> child_;
};

}  // namespace quorix::client
