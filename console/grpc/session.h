// One connection of the console to one Zub server: the channel with its
// client, the token interceptor, and what hangs on the connection (the SSH
// tunnel of an "ssh" session, the keep-alive of an unlocked one). Ending a
// session ends both, so nothing outlives the connection it belongs to.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "console/grpc/child_process.h"
#include "console/grpc/client.h"
#include "console/grpc/keep_alive.h"
#include "console/grpc/records.h"
#include "console/grpc/token_interceptor.h"
#include "console/result.h"

namespace zub::grpc {

// Sign-in and shutdown hold the session lock while they wait for the server;
// this bounds how long a stalled server can hold it.
inline constexpr std::chrono::milliseconds kSessionCallTimeLimit{60000};

class Session {
 public:
  Session(TokenInterceptor interceptor, ZubServiceClient client, std::string endpoint);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A copy of the client: shares the channel and the token.
  ZubServiceClient client() const { return client_; }
  const std::string& endpoint() const { return endpoint_; }
  const TokenInterceptor& interceptor() const { return interceptor_; }

  Result<PingInfo> ping() const;
  Result<InvokeResult> invoke(const std::string& method, const std::string& project_root,
                              const std::string& workspace_plane,
                              const std::string& payload_json) const;
  // Replaces the token when the answer is unlocked with a control token. A
  // failed call also hands its status to `failure` when one is given.
  Result<AuthResult> authenticate(const std::string& email, const std::string& password,
                                  const std::string& totp, bool remember_device,
                                  bool retain_password, CallStatus* failure = nullptr);
  // Success when the server accepted; "服务端拒绝了停止请求" when it did not.
  Status shutdown(const std::string& reason);

  // Starts the keep-alive once per session; later calls do nothing.
  void start_keep_alive();
  bool has_keep_alive() const { return keep_alive_ != nullptr; }
  // Ends the keep-alive stream at once; the handle stays (no second start).
  void stop_keep_alive();

  void set_tunnel(ChildProcess tunnel) { tunnel_.emplace(std::move(tunnel)); }
  bool has_tunnel() const { return tunnel_.has_value(); }
  // Kills and reaps the SSH client of the tunnel, if any.
  void end_tunnel() { tunnel_.reset(); }

  // For tests: shorter intervals than the product's.
  void set_keep_alive_interval(std::chrono::milliseconds interval) {
    keep_alive_interval_ = interval;
  }
  void set_call_time_limit(std::chrono::milliseconds limit) { call_time_limit_ = limit; }

 private:
  TokenInterceptor interceptor_;
  ZubServiceClient client_;
  std::string endpoint_;
  std::optional<ChildProcess> tunnel_;
  std::unique_ptr<KeepAlive> keep_alive_;
  std::chrono::milliseconds keep_alive_interval_ = kKeepAliveInterval;
  std::chrono::milliseconds call_time_limit_ = kSessionCallTimeLimit;
};

}  // namespace zub::grpc
