// A real gRPC server of service.v1.ZubService for tests, scripted by JSON and
// recording every call.
//
// Script (all keys optional):
//   {
//     "version": "1.13.99",          // Ping's version when Ping is not scripted
//     "program_version": "…",        // what --version prints (default: "version")
//     "unlocked": false,             // Ping's unlocked when Ping is not scripted
//     "token": "t",                  // written to run/server.json
//     "calls": {
//       "<Call>": [ <reply>, ... ]   // taken in order, the last one repeats
//     }
//   }
//   <reply> = {
//     "delay_ms": 0,                 // before anything is sent
//     "messages": [ {"json": {...}} | {"hex": "0a01"}, with an optional "delay_ms" ],
//     "status": {"code": 0, "message": "", "details_hex": "", "trailers": {"k": "v"}},
//     "hang": false,                 // after the messages, wait until the client cancels
//     "per_request": {"delay_ms": 0, "messages": [...]},  // streams from the client:
//                                    // answer each request message (absent: never answer)
//     "end_after_requests": 0,       // then finish with "status" (0: when the client ends)
//     "exit": false                  // ask the hosting program to stop after this reply
//   }
// "json" messages are written in the protobuf JSON form of the call's answer
// type ("result_text" sets its result_json bytes as text); "hex" messages are
// sent as they are, so malformed answers can be sent.
//
// Server methods and operations by name (a scenario of a whole device):
//   "methods":    { "<Invoke method>": <replies> },
//   "operations": { "<RunOperation operation>": <replies> }
//   <replies> = [ <reply>, ... ]                      // whatever the request
//             | { "<project root>": [...], "*": [...] } // by root, "*" for the rest
//             | { "by_payload": "Key", "<value>": [...], "*": [...] }
//                                   // by the text of the payload's Key
// An Invoke or RunOperation whose name has no entry answers UNIMPLEMENTED
// with the server's own text ("未知服务方法 name" / "未知操作 name").
// A reply may use the short form instead of "messages":
//   "result": <any JSON>         // the answer's result_json
//   "error": "text"              // Invoke: status UNKNOWN with the text;
//                                // operations: the done message's error
//   "events": [ {"message": "...", "progress": {...}, "delay_ms": 0}, ... ]
//   "operation_id": "op-1"       // operations; default "op-<call number>"
// Calls not in the script: Ping answers version/unlocked, KeepAlive answers
// every message at once, everything else is UNIMPLEMENTED.
//
// Record lines (JSON, one per event, in memory and optionally in a file):
//   {"event":"start","call":1,"method":"Ping","metadata":{...},"time_ms":...}
//   {"event":"message","call":1,"hex":"...","time_ms":...}
//   {"event":"end","call":1,"cancelled":false,"time_ms":...}
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::testing {

struct FakeServerOptions {
  nlohmann::json script = nlohmann::json::object();
  std::string address = "127.0.0.1:0";
  // TLS when both are set.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Also append the record lines to this file.
  std::optional<std::filesystem::path> record_file;
};

// Options for a plain server on a free loopback port with `script`.
inline FakeServerOptions scripted(nlohmann::json script) {
  FakeServerOptions options;
  options.script = std::move(script);
  return options;
}

// One call as the server saw it.
struct RecordedCall {
  int id = 0;
  std::string method;  // "Ping", "KeepAlive", ...
  std::multimap<std::string, std::string> metadata;
  std::vector<std::string> requests;      // raw bytes of each request message
  std::vector<int64_t> request_times_ms;  // steady-clock time of each
  bool ended = false;
  bool cancelled = false;

  std::optional<std::string> header(const std::string& key) const;
};

class FakeZubServer {
 public:
  explicit FakeZubServer(FakeServerOptions options);
  ~FakeZubServer();
  FakeZubServer(const FakeZubServer&) = delete;
  FakeZubServer& operator=(const FakeZubServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces the script for calls that start from now on.
  void set_script(nlohmann::json script);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  std::vector<nlohmann::json> record_lines() const;

  // Waits until `done(calls())` holds or the time is up; true when it holds.
  bool wait_until(const std::function<bool(const std::vector<RecordedCall>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // True once a reply with "exit" was sent.
  bool exit_requested() const;
  void wait_for_exit_request() const;

  void shutdown();

  // Internal: used by the call handlers.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// One request as a record file holds it, decoded: the gRPC method, and for
// Invoke / RunOperation / Shutdown the fields a test looks at.
struct RecordedRequest {
  int call = 0;
  std::string method;  // "Invoke", "RunOperation", "Ping", ...
  std::string inner;   // the Invoke's method or the operation's name
  std::string project_root;
  std::string workspace_plane;
  std::string payload;  // payload_json, or the Shutdown reason
};

// Every request message of a record file, in order.
std::vector<RecordedRequest> read_recorded_requests(const std::filesystem::path& record_file);

// Milliseconds of the steady clock, the time base of the records.
int64_t fake_server_now_ms();

// Lower-case hexadecimal, as the script and the records write bytes.
std::string to_hex(std::string_view bytes);
std::string from_hex(const std::string& hex);

}  // namespace zub::testing
