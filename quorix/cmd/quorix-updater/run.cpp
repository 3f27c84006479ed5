/*
 * Picks one mode from the parsed options, runs it on a single Engine and turns the outcome into
 * the exit status. The modes are tested in a fixed order, version, capabilities, worker, and a
 * command line with none of them reads one framed request from standard input. Messages go to
 * descriptor 2.
 */
#include "run.h"

#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "options.h"
#include "quorix/internal/ipc/frame.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/interrupt.h"
#include "revision.h"

namespace quorix::updater::cli {
namespace {

namespace pb = quorix::updater::v1;

constexpr std::string_view kRelease = "0.4.23";

std::string EngineVersion() {
  std::string_view revision = kSourceRevision;
  // A revision under 12 characters yields the bare release; "0123456789abcdef" would yield
  // "0.4.23+0123456789ab".
  if (revision.size() < 12) return std::string(kRelease);
  return std::string(kRelease) + "+" + std::string(revision.substr(0, 12));
}

void Say(std::string_view text) {
  ipc::FdWriter err(2);
  (void)err.Write(std::string(text) + "\n");
}

pb::UpdaterEvent capabilitiesEvent(const Engine& engine) {
  pb::UpdaterEvent event;
  *event.mutable_capabilities() = engine.PublicCapabilities();
  return event;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.ok) {
    // A help request arrives as a failure with an empty message, so it prints the usage alone and
    // still exits with 2.
    if (!parsed.message.empty()) Say(parsed.message);
    ipc::FdWriter(2).Write(Usage());
    return 2;
  }
  const Options& opts = parsed.options;

  Engine engine;
  engine.Version = EngineVersion();

  if (opts.version) {
    Say(engine.Version);
    return 0;
  }
  if (opts.capabilities) {
    if (Error err = engine.emit(capabilitiesEvent(engine))) {
      Say(err.text());
      return 1;
    }
    return 0;
  }
  if (!opts.worker.empty()) {
    // The parser accepts each option by itself, so this pairing is checked here. --data-dir
    // without --worker falls through to the request mode, which does not read it.
    if (opts.data_dir.empty()) {
      Say("--data-dir is required with --worker");
      return 2;
    }
    // A half-done apply must not stop because the host's terminal closed or
    // someone pressed Ctrl-C there; children get the default dispositions.
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    if (Error err = engine.RunWorker(opts.data_dir, opts.worker)) {
      Say(err.text());
      return 1;
    }
    return 0;
  }

  Context ctx;
  // The callback holds a reference to ctx, so the watch must be declared after it: locals are
  // destroyed in reverse order, and the watch goes first.
  InterruptWatch watch([&ctx] { ctx.Cancel(); });
  pb::UpdaterRequest request;
  ipc::FdReader in(0);
  if (Error err = ipc::ReadFrame(in, request)) {
    Say(err.Is(ipc::kEndOfInput) ? "empty stdin" : err.text());
    return 2;
  }
  if (Error err = engine.HandleRequest(ctx, request)) {
    Say(err.text());
    return 1;
  }
  return 0;
}

}  // namespace quorix::updater::cli
