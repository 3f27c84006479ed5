// What every local-server request pays: connect_local reusing a running
// stand-in server (cache refresh, suite checks, a ping) against a bare
// connect and ping of the same server, and a first install (cache, install,
// start, readiness wait) into an empty Zub home. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "console/commands/command_driver.h"
#include "console/connections/local_server_manager.h"
#include "console/grpc/channel.h"
#include "console/grpc/local_server.h"
#include "testing/bench_summary/bench_summary.h"
#include "testing/local_home/local_home.h"

namespace {

namespace fs = std::filesystem;

// One home, app and lock serve all three benchmarks, so a server started by one is still there for
// the next.
struct Fixture {
  Fixture() { app.set_resource_dir(ZUB_BUNDLE_DIR); }
  zub::testing::LocalHome home;
  zub::commands::RecordingApp app;
  std::mutex serial;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ConnectLocalReusingServer(benchmark::State& state) {
  Fixture& f = fixture();
  // This untimed connect installs and starts whatever is needed, so that the timed rounds meet a
  // running server of the right version and take the reuse path.
  if (!zub::connections::connect_local(f.app, f.serial).ok()) {
    state.SkipWithError("first connect failed");
    return;
  }
  for (auto _ : state) {
    if (!zub::connections::connect_local(f.app, f.serial).ok()) {
      state.SkipWithError("connect failed");
      return;
    }
  }
}
// Wall time is measured because much of the work is waiting for child processes and the server,
// which this thread's CPU time would not show.
BENCHMARK(BM_ConnectLocalReusingServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareConnectAndPing(benchmark::State& state) {
  Fixture& f = fixture();
  // Makes sure that a server runs and that its metadata file exists, since each timed round reads
  // that file again as part of the baseline.
  if (!zub::connections::connect_local(f.app, f.serial).ok()) {
    state.SkipWithError("first connect failed");
    return;
  }
  for (auto _ : state) {
    auto metadata = zub::grpc::read_local_metadata();
    auto session = zub::grpc::connect_channel(metadata->endpoint, metadata->token, "", false);
    if (!session || !(*session)->ping().ok()) {
      state.SkipWithError("bare connect failed");
      return;
    }
  }
}
BENCHMARK(BM_BareConnectAndPing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstInstallAndStart(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The teardown is kept out of the measurement. Without the server, the installed programs and
    // the cache, the next connect_local has to go through caching, install and start again.
    state.PauseTiming();
    f.home.stop_server();
    fs::remove_all(f.home.home() / "bin");
    fs::remove_all(f.home.home() / "runtime-cache");
    state.ResumeTiming();
    if (!zub::connections::connect_local(f.app, f.serial).ok()) {
      state.SkipWithError("install failed");
      return;
    }
  }
}
// The count is fixed because a round is slow: start_server alone sleeps at least one 100 ms step.
BENCHMARK(BM_FirstInstallAndStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void summarize(const zub::bench::FinishedRuns& runs) {
  auto reuse = runs.ms("BM_ConnectLocalReusingServer");
  auto bare = runs.ms("BM_BareConnectAndPing");
  // The ratio needs both results, so a run that filters one of them out prints no first line. With
  // 30 ms against 2 ms it prints 15.0.
  if (reuse && bare) {
    std::printf(
        "connect_local reusing a server %.2f ms, bare connect and ping %.2f ms, ratio %.1f\n",
        *reuse, *bare, *reuse / *bare);
  }
  if (auto install = runs.ms("BM_FirstInstallAndStart")) {
    std::printf("first install and start %.0f ms\n", *install);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int code = zub::bench::run_and_summarize(argc, argv, summarize);
  // The benchmarks leave their last server running, so it is stopped once the summary is out.
  fixture().home.stop_server();
  return code;
}
