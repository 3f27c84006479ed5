// Throughput of operation events from a real server through the run_operation
// command to the event sink, and the per-call cost of invoke_method against a
// direct generated-stub call to the same server. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>

#include <map>

#include "console/commands/command_driver.h"
#include "console/grpc/channel.h"
#include "console/grpc/operations.h"
#include "console/grpc/service.grpc.pb.h"
#include "testing/fake_zub_server/fake_zub_server.h"

namespace {

using json = nlohmann::json;
namespace v1 = service::v1;

constexpr int kEvents = 20000;

// A server whose RunOperation streams kEvents numbered events and a done.
std::unique_ptr<zub::testing::FakeZubServer> make_server() {
  json messages = json::array();
  for (int i = 0; i < kEvents; ++i) {
    v1::RunOperationResponse m;
    m.set_operation_id("op");
    m.mutable_event()->set_message(std::to_string(i));
    m.mutable_event()->mutable_progress()->set_current(i);
    messages.push_back({{"hex", zub::testing::to_hex(m.SerializeAsString())}});
  }
  v1::RunOperationResponse done;
  done.set_done(true);
  done.set_result_json("{}");
  messages.push_back({{"hex", zub::testing::to_hex(done.SerializeAsString())}});
  v1::InvokeResponse invoke;
  invoke.set_result_json(R"({"ok":true})");
  return std::make_unique<zub::testing::FakeZubServer>(zub::testing::scripted(
      {{"calls",
        {{"RunOperation", {{{"messages", messages}}}},
         {"Invoke",
          {{{"messages", {{{"hex", zub::testing::to_hex(invoke.SerializeAsString())}}}}}}}}}}));
}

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
  if (!driver.call("connect_target", connect_args()).result.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  const json args = {{"operation", "pull"},
                     {"projectRoot", ""},
                     {"workspacePlane", "global"},
                     {"payloadJson", "{}"},
                     {"actionKey", "bench"}};
  size_t seen = 0;
  for (auto _ : state) {
    auto out = driver.call("run_operation", args, std::chrono::minutes(5));
    if (!out.result.ok()) {
      state.SkipWithError(out.result.error().c_str());
      return;
    }
    const auto events = driver.app().events();
    for (size_t i = seen; i < events.size(); ++i) {
      if (events[i].payload["progress"]["current"] != static_cast<int>(i - seen)) {
        state.SkipWithError("events out of order");
        return;
      }
    }
    if (events.size() - seen != kEvents) {
      state.SkipWithError("events missing");
      return;
    }
    seen = events.size();
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunOperationCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same stream read with the generated stub, decoding only.
void BM_RunOperationGeneratedStub(benchmark::State& state) {
  auto stub = v1::ZubService::NewStub(
      grpc::CreateChannel(server().endpoint(), grpc::InsecureChannelCredentials()));
  v1::RunOperationRequest request;
  request.set_operation("pull");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto reader = stub->RunOperation(&ctx, request);
    v1::RunOperationResponse m;
    int n = 0;
    while (reader->Read(&m)) n += m.has_event() ? 1 : 0;
    if (!reader->Finish().ok() || n != kEvents) {
      state.SkipWithError("stream failed");
      return;
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunOperationGeneratedStub)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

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

// Console output plus the ratios against the generated-stub references.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      per_call_us_[name] =
          run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1000.0 : 1.0);
      if (auto it = run.counters.find("events/s"); it != run.counters.end()) {
        events_per_s_[name] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rate = [&](const char* a, const char* b) {
      if (events_per_s_.count(a) && events_per_s_.count(b)) {
        std::printf("events/s: run_operation command %.0f, generated stub %.0f, ratio %.2f\n",
                    events_per_s_[a], events_per_s_[b], events_per_s_[a] / events_per_s_[b]);
      }
    };
    rate("BM_RunOperationCommand/min_time:2.000/real_time",
         "BM_RunOperationGeneratedStub/min_time:2.000/real_time");
    const char* stub = "BM_InvokeGeneratedStub/real_time";
    for (const char* name : {"BM_InvokeMethodCommand/real_time", "BM_InvokeClient/real_time"}) {
      if (per_call_us_.count(name) && per_call_us_.count(stub)) {
        std::printf("per call: %s %.1f us, generated stub %.1f us, ratio %.2f\n", name,
                    per_call_us_[name], per_call_us_[stub],
                    per_call_us_[name] / per_call_us_[stub]);
      }
    }
  }

 private:
  std::map<std::string, double> per_call_us_;
  std::map<std::string, double> events_per_s_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
