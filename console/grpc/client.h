// The generated-client equivalent of service.v1.ZubService: one method per
// call over raw bytes, with strict decoding. A cheap copy shares the channel
// and the token, so calls on copies run side by side on one connection.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/grpc/service.pb.h"
#include "console/grpc/status_text.h"
#include "console/grpc/token_interceptor.h"
#include "console/result.h"

namespace zub::grpc {

// Method paths: "/service.v1.ZubService/" + call name.
std::string method_path(std::string_view call);

class ZubServiceClient {
 public:
  ZubServiceClient(std::shared_ptr<::grpc::Channel> channel, TokenInterceptor interceptor);

  using Limit = std::optional<std::chrono::milliseconds>;

  // A failed sign-in also hands its status to `failure` when one is given,
  // so that the auth log can redact the server's texts before they are quoted.
  Result<service::v1::AuthenticateResponse> authenticate(
      const service::v1::AuthenticateRequest& request, Limit limit = std::nullopt,
      CallStatus* failure = nullptr) const;
  Result<service::v1::PingResponse> ping(const service::v1::PingRequest& request) const;
  Result<service::v1::InvokeResponse> invoke(const service::v1::InvokeRequest& request) const;
  Result<service::v1::GetActiveOperationResponse> get_active_operation(
      const service::v1::GetActiveOperationRequest& request) const;
  Result<service::v1::ShutdownResponse> shutdown(const service::v1::ShutdownRequest& request,
                                                 Limit limit = std::nullopt) const;

  // Server streams: `on_message` gets each decoded message as it arrives; the
  // next one is read only after it returns. The result is the error text of
  // a stream that failed (also after messages), or success when the server
  // closed it with OK.
  Status run_operation(
      const service::v1::RunOperationRequest& request,
      const std::function<void(const service::v1::RunOperationResponse&)>& on_message) const;
  Status watch_operation(
      const service::v1::WatchOperationRequest& request,
      const std::function<void(const service::v1::WatchOperationResponse&)>& on_message) const;

  // Generic forms of the above, for any call path. The error text of a failed
  // call is status_text() of the status it failed with, which `unary` also
  // hands to `failure` when one is given.
  Status unary(std::string_view call, const google::protobuf::Message& request,
               google::protobuf::Message& response, Limit limit = std::nullopt,
               CallStatus* failure = nullptr) const;
  Status server_stream(
      std::string_view call, const google::protobuf::Message& request,
      google::protobuf::Message& scratch,
      const std::function<void(const google::protobuf::Message&)>& on_message) const;

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }
  ::grpc::GenericStub& stub() const { return *stub_; }
  const TokenInterceptor& interceptor() const { return interceptor_; }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<::grpc::GenericStub> stub_;
  TokenInterceptor interceptor_;
};

// The status of an undecodable answer.
CallStatus decode_fault(const google::protobuf::Message& message);

}  // namespace zub::grpc
