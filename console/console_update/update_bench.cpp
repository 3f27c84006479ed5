// check_console_update through the command layer (capabilities probe, check
// and status: three sidecar processes, the JSON view and the envelope)
// against one bare sidecar run with the same check request, both forced
// against the same signed release service on loopback. The ratio is printed
// at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "console/commands/command_driver.h"
#include "console/console_update/profile.h"
#include "quorix/client/codec.h"
#include "quorix/client/default_glue.h"
#include "quorix/internal/ipc/frame.h"
#include "testing/bench_summary/bench_summary.h"
#include "testing/release_server/release_server.h"
#include "testing/scratch/scratch_dir.h"
#include "testing/update_site/update_site.h"

namespace {

namespace pb = quorix::updater::v1;
using nlohmann::json;

// The release service, the test configuration and private directories,
// shared by both benchmarks.
struct World {
  // Without the server neither benchmark can measure anything, so a failed start ends the program.
  // The environment set here has to be in place before a driver or client description is made,
  // which is why both benchmarks call world() first.
  World() {
    std::string error;
    if (!server.Start({}, &error)) std::abort();
    site = std::make_unique<zub::update_site::UpdateSite>(server);
    site->publish("stable", 1013099);
    site->publish("dev", 1013099);
    std::ofstream(dir / "update.json") << site->config_json();
    ::setenv("ZUB_TEST_AUTOMATION", "1", 1);
    ::setenv("ZUB_TEST_UPDATE_CONFIG", (dir / "update.json").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  }
  // Members are destroyed in reverse order: the site goes before the server it was built on, and
  // the directory goes last.
  zub::scratch::ScratchDir dir;
  zub::release_server::ReleaseServer server;
  std::unique_ptr<zub::update_site::UpdateSite> site;
};

// Built once, by whichever benchmark runs first, and before its timed loop, so the setup is in
// neither result.
World& world() {
  static World w;
  return w;
}

void BM_CheckConsoleUpdateCommand(benchmark::State& state) {
  world();
  zub::commands::CommandDriver driver;
  driver.app().set_resource_dir(ZUB_BUNDLE_DIR);
  // The doubled braces make an object, `{"force":true}`, not an array.
  const json args = {{"force", true}};
  for (auto _ : state) {
    auto out = driver.call("check_console_update", args, std::chrono::minutes(1));
    // An answer without `upToDate` stops the benchmark with its JSON as the message, so a quick
    // failure is not counted as a fast check.
    if (!out.result.ok() || !(*out.result)["result"].contains("upToDate")) {
      state.SkipWithError(out.result.ok() ? out.result->dump().c_str()
                                          : out.result.error().c_str());
      return;
    }
  }
}
// Wall time, because the work happens largely in child processes, whose CPU time this thread's
// clock does not show.
BENCHMARK(BM_CheckConsoleUpdateCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSidecarCheck(benchmark::State& state) {
  world();
  zub::commands::RecordingApp app;
  app.set_resource_dir(ZUB_BUNDLE_DIR);
  auto description = zub::console_update::describe_client(app, "1.13.99");
  if (!description.ok()) {
    state.SkipWithError(description.error().c_str());
    return;
  }
  pb::UpdaterRequest request;
  // Equal bounds leave 3 as the single value the hello offers.
  request.mutable_hello()->set_ipc_min(3);
  request.mutable_hello()->set_ipc_max(3);
  *request.mutable_profile() = description->profile;
  *request.mutable_runtime() = description->runtime;
  request.mutable_check()->set_force(true);
  // Encoded once, outside the loop: each iteration sends the same bytes, and the timing covers the
  // sidecar run without building the request.
  const std::string frame = quorix::ipc::EncodeFrame(request.SerializeAsString());
  const std::string sidecar = description->runtime.sidecar_path();
  quorix::client::DefaultGlue glue;
  for (auto _ : state) {
    bool answered = false;
    quorix::Error run = glue.run(sidecar, {}, frame, [&](const pb::UpdaterEvent& e) {
      // Stays true once the answer was seen, so events that follow it cannot clear it.
      answered = answered || (e.has_check() && e.check().has_up_to_date());
    });
    // A run that ends without an error still fails if no up-to-date answer came, matching what the
    // command benchmark demands.
    if (run || !answered) {
      state.SkipWithError("the sidecar did not answer up to date");
      return;
    }
  }
}
BENCHMARK(BM_BareSidecarCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void summarize(const zub::bench::FinishedRuns& runs) {
  auto command = runs.ms("BM_CheckConsoleUpdateCommand");
  auto bare = runs.ms("BM_BareSidecarCheck");
  // Needs both times, so a run that lacks one of them prints no ratio. With 90 ms for the command
  // and 30 ms for the bare run, the ratio is 3.00.
  if (command && bare) {
    std::printf(
        "check_console_update command %.2f ms, bare sidecar check request %.2f ms, ratio %.2f\n",
        *command, *bare, *command / *bare);
  }
}

}  // namespace

int main(int argc, char** argv) { return zub::bench::run_and_summarize(argc, argv, summarize); }
