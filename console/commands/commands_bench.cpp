// Throughput of operation events from a real server through the run_operation
// command to the event sink, and the per-call cost of invoke_method against a
// direct generated-stub call to the same server. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>

#include <cstdio>

#include "console/commands/command_driver.h"
#include "console/grpc/channel.h"
#include "console/grpc/operations.h"
#include "console/grpc/service.grpc.pb.h"
#include "testing/bench_summary/bench_summary.h"
#include "testing/fake_zub_server/fake_zub_server.h"

namespace {

using json = nlohmann::json;
namespace v1 = service::v1;

constexpr int kEvents = 20000;

// A server whose RunOperation streams kEvents numbered events and a done.
std::unique_ptr<zub::testing::FakeZubServer> make_server() {
  json messages = json::array();
  // The index is stored in progress.current, which lets the command benchmark verify order as well
  // as number.
  for (int i = 0; i < kEvents; ++i) {
    v1::RunOperationResponse m;
    m.set_operation_id("op");
    m.mutable_event()->set_message(std::to_string(i));
    m.mutable_event()->mutable_progress()->set_current(i);
    messages.push_back({{"hex", zub::testing::to_hex(m.SerializeAsString())}});
  }
  // The closing message carries no event, so a reader sees kEvents + 1 messages but kEvents
  // events.
  v1::RunOperationResponse done;
  done.set_done(true);
  done.set_result_json("{}");
  messages.push_back({{"hex", zub::testing::to_hex(done.SerializeAsString())}});
  v1::InvokeResponse invoke;
  invoke.set_result_json(R"({"ok":true})");
  // Brace depth matters here: nlohmann turns a list made only of string-first pairs into an object
  // and other lists into an array.
  return std::make_unique<zub::testing::FakeZubServer>(zub::testing::scripted(
      {{"calls",
        {{"RunOperation", {{{"messages", messages}}}},
         {"Invoke",
          {{{"messages", {{{"hex", zub::testing::to_hex(invoke.SerializeAsString())}}}}}}}}}}));
}

// Started on first use and then shared, so the commands and the stub references are measured
// against one and the same server.
zub::testing::FakeZubServer& server() {
  static auto s = make_server();
  return *s;
}

json connect_args() {
  return {{"kind", "remote"}, {"host", "127.0.0.1"}, {"port", server().port()}, {"sshHost", ""},
          {"sshUser", ""},    {"tls", false},        {"tlsServerName", ""}};
}

// Events through the command, the client and the event sink, checked in order.
void BM_RunOperationCommand(benchmark::State& state) {
  zub::commands::CommandDriver driver;
  // Connecting happens before the timed loop. SkipWithError does not leave the function, so each
  // failure needs its own return.
  if (!driver.call("connect_target", connect_args()).result.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  const json args = {{"operation", "pull"},
                     {"projectRoot", ""},
                     {"workspacePlane", "global"},
                     {"payloadJson", "{}"},
                     {"actionKey", "bench"}};
  // The sink keeps the events of earlier iterations, and seen marks where the current one begins.
  // Starting at 0 relies on the connect having emitted none.
  size_t seen = 0;
  for (auto _ : state) {
    auto out = driver.call("run_operation", args, std::chrono::minutes(5));
    if (!out.result.ok()) {
      state.SkipWithError(out.result.error().c_str());
      return;
    }
    // Fetching and checking the events happens inside the timed loop and therefore counts towards
    // the rate.
    const auto events = driver.app().events();
    for (size_t i = seen; i < events.size(); ++i) {
      // In the second iteration seen is 20000, so the event at index 20001 must carry 1.
      if (events[i].payload["progress"]["current"] != static_cast<int>(i - seen)) {
        state.SkipWithError("events out of order");
        return;
      }
    }
    // The exact comparison catches surplus events as well as lost ones.
    if (events.size() - seen != kEvents) {
      state.SkipWithError("events missing");
      return;
    }
    seen = events.size();
  }
  // kIsRate divides the total by the elapsed time: 10 iterations in 2 seconds give 200000 / 2 =
  // 100000 events per second.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
}
// Wall time is needed because the work runs on task and gRPC threads, which the calling thread's
// CPU time would leave out.
BENCHMARK(BM_RunOperationCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same stream read with the generated stub, decoding only.
void BM_RunOperationGeneratedStub(benchmark::State& state) {
  // A gRPC channel connects lazily, so the first iteration also pays for setting up the
  // connection.
  auto stub = v1::ZubService::NewStub(
      grpc::CreateChannel(server().endpoint(), grpc::InsecureChannelCredentials()));
  v1::RunOperationRequest request;
  request.set_operation("pull");
  for (auto _ : state) {
    // A ClientContext serves a single call and cannot be reused, hence a new one for each
    // iteration.
    grpc::ClientContext ctx;
    auto reader = stub->RunOperation(&ctx, request);
    v1::RunOperationResponse m;
    int n = 0;
    while (reader->Read(&m)) n += m.has_event() ? 1 : 0;
    // Read also returns false when a stream breaks, so only the status from Finish tells a normal
    // end from a failure. The count leaves out the done message.
    if (!reader->Finish().ok() || n != kEvents) {
      state.SkipWithError("stream failed");
      return;
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunOperationGeneratedStub)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Method, plane and payload match those of the two other invoke benchmarks, which keeps the
// per-call times comparable.
const json kInvokeArgs = {{"method", "m"},
                          {"projectRoot", ""},
                          {"workspacePlane", "global"},
                          {"payloadJson", "{}"},
                          {"actionKey", ""}};

void BM_InvokeMethodCommand(benchmark::State& state) {
  zub::commands::CommandDriver driver;
  if (!driver.call("connect_target", connect_args()).result.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!driver.call("invoke_method", kInvokeArgs).result.ok()) {
      state.SkipWithError("invoke failed");
      return;
    }
  }
}
BENCHMARK(BM_InvokeMethodCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same call without the command table. The gap between this and BM_InvokeMethodCommand is the
// cost of reading arguments, changing threads and delivering the reply.
void BM_InvokeClient(benchmark::State& state) {
  auto session = zub::grpc::connect_channel(server().endpoint(), "", "", false);
  if (!session) {
    state.SkipWithError("connect failed");
    return;
  }
  const auto client = (*session)->client();
  for (auto _ : state) {
    if (!zub::grpc::invoke(client, "m", "", "global", "{}").ok()) {
      state.SkipWithError("invoke failed");
      return;
    }
  }
}
BENCHMARK(BM_InvokeClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference for both invoke ratios: the generated stub alone, with no session or command
// around it.
void BM_InvokeGeneratedStub(benchmark::State& state) {
  auto stub = v1::ZubService::NewStub(
      grpc::CreateChannel(server().endpoint(), grpc::InsecureChannelCredentials()));
  v1::InvokeRequest request;
  request.set_method("m");
  request.set_payload_json("{}");
  request.set_workspace_plane("global");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    v1::InvokeResponse response;
    if (!stub->Invoke(&ctx, request, &response).ok()) {
      state.SkipWithError("invoke failed");
      return;
    }
  }
}
BENCHMARK(BM_InvokeGeneratedStub)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The ratios against the generated-stub references.
void summarize(const zub::bench::FinishedRuns& runs) {
  // The names must equal the registered benchmark functions. If one has no result, for example
  // because a filter left it out, its line is not printed.
  auto command = runs.counter("BM_RunOperationCommand", "events/s");
  auto stub_rate = runs.counter("BM_RunOperationGeneratedStub", "events/s");
  if (command && stub_rate) {
    // This ratio compares rates, so below 1 means the command is slower. The per-call ratios
    // compare times, where above 1 means slower.
    std::printf("events/s: run_operation command %.0f, generated stub %.0f, ratio %.2f\n", *command,
                *stub_rate, *command / *stub_rate);
  }
  auto stub_ms = runs.ms("BM_InvokeGeneratedStub");
  for (const char* name : {"BM_InvokeMethodCommand", "BM_InvokeClient"}) {
    auto ms = runs.ms(name);
    if (ms && stub_ms) {
      // Times arrive in milliseconds: 0.25 prints as 250.0 us. The ratio needs no conversion.
      std::printf("per call: %s %.1f us, generated stub %.1f us, ratio %.2f\n", name, *ms * 1e3,
                  *stub_ms * 1e3, *ms / *stub_ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return zub::bench::run_and_summarize(argc, argv, summarize); }
