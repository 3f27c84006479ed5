/*
 * Turns typed service calls into exchanges of raw bytes and back. A typed method goes through
 * unary_as or stream_as, which supply a response object of the right type to unary() or
 * server_stream(); these open a RawCall, send the serialized request, decode strictly what comes
 * back and finish the call. Faults found here, such as an undecodable answer, take the same
 * CallStatus form as a status from the server, so callers get their error text in one way.
 */
#include "console/grpc/client.h"

#include "console/grpc/raw_call.h"
#include "quorix/strict_proto/strict_decode.h"

namespace zub::grpc {

namespace v1 = service::v1;

std::string method_path(std::string_view call) {
  std::string path = "/service.v1.ZubService/";
  path += call;
  return path;
}

CallStatus decode_fault(const google::protobuf::Message& message) {
  return local_status(::grpc::StatusCode::INTERNAL,
                      "failed to decode Protobuf message: " + message.GetDescriptor()->name());
}

namespace {

Status failed_with(CallStatus status, CallStatus* failure) {
  // The text is built before the status is moved away. Without a failure pointer the status itself
  // is dropped and just its text travels on.
  std::string text = status_text(status);
  if (failure != nullptr) *failure = std::move(status);
  return Err(std::move(text));
}

}  // namespace

// stub_ is built from the member channel_, because the parameter has been moved from by then; this
// relies on channel_ being declared before stub_.
ZubServiceClient::ZubServiceClient(std::shared_ptr<::grpc::Channel> channel,
                                   TokenInterceptor interceptor)
    : channel_(std::move(channel)),
      stub_(std::make_shared<::grpc::GenericStub>(channel_)),
      interceptor_(std::move(interceptor)) {}

Status ZubServiceClient::unary(std::string_view call, const google::protobuf::Message& request,
                               google::protobuf::Message& response, Limit limit,
                               CallStatus* failure) const {
  RawCall raw(channel_, *stub_, interceptor_, method_path(call), limit);
  if (!raw.start()) return failed_with(raw.failure(), failure);
  // A unary request is one message followed by the end of the request stream;
  // a failed write shows up in the status that finish() reports.
  if (raw.write(request.SerializeAsString())) raw.writes_done();
  std::optional<std::string> answer = raw.read();
  // A missing answer is not reported yet. The status from finish() is looked at first, so that an
  // error sent by the server is not hidden behind a complaint about the missing message.
  if (answer) {
    if (!quorix::strict_proto::StrictParse(*answer, response)) {
      raw.cancel();
      // The status that finish() gives after the cancel is dropped, so the caller sees the decode
      // fault and not a cancellation.
      raw.finish();
      return failed_with(decode_fault(response), failure);
    }
    while (raw.read()) {
      // Anything after the one answer is not looked at.
    }
  }
  CallStatus status = raw.finish();
  if (status.code != ::grpc::StatusCode::OK) return failed_with(std::move(status), failure);
  // A stream that closed with OK but carried no message is still a failure, since response was
  // never filled in.
  if (!answer) {
    return failed_with(local_status(::grpc::StatusCode::INTERNAL, "Missing response message."),
                       failure);
  }
  return {};
}

Status ZubServiceClient::server_stream(
    std::string_view call, const google::protobuf::Message& request,
    google::protobuf::Message& scratch,
    const std::function<void(const google::protobuf::Message&)>& on_message) const {
  RawCall raw(channel_, *stub_, interceptor_, method_path(call));
  if (!raw.start()) return Err(status_text(raw.failure()));
  if (raw.write(request.SerializeAsString())) raw.writes_done();
  while (std::optional<std::string> message = raw.read()) {
    if (!quorix::strict_proto::StrictParse(*message, scratch)) {
      raw.cancel();
      raw.finish();
      return Err(status_text(decode_fault(scratch)));
    }
    // The callback gets a reference to the one scratch object, which the next message is parsed
    // into, so it must copy what it wants to keep. Messages already delivered are not taken back:
    // with two good messages and an undecodable third, on_message has run twice and the result is
    // still an error.
    on_message(scratch);
  }
  const CallStatus status = raw.finish();
  if (status.code != ::grpc::StatusCode::OK) return Err(status_text(status));
  return {};
}

namespace {

template <typename Response>
Result<Response> unary_as(const ZubServiceClient& client, std::string_view call,
                          const google::protobuf::Message& request,
                          ZubServiceClient::Limit limit = std::nullopt,
                          CallStatus* failure = nullptr) {
  Response response;
  if (auto s = client.unary(call, request, response, limit, failure); !s) {
    return std::move(s).take_error();
  }
  return response;
}

template <typename Response>
Status stream_as(const ZubServiceClient& client, std::string_view call,
                 const google::protobuf::Message& request,
                 const std::function<void(const Response&)>& on_message) {
  Response scratch;
  // The downcast holds because server_stream() passes back the very scratch object it was given,
  // whose real type is Response. Capturing by reference is enough, as the lambda is called before
  // server_stream() returns.
  return client.server_stream(call, request, scratch, [&](const google::protobuf::Message& m) {
    on_message(static_cast<const Response&>(m));
  });
}

}  // namespace

Result<v1::AuthenticateResponse> ZubServiceClient::authenticate(
    const v1::AuthenticateRequest& request, Limit limit, CallStatus* failure) const {
  return unary_as<v1::AuthenticateResponse>(*this, "Authenticate", request, limit, failure);
}

Result<v1::PingResponse> ZubServiceClient::ping(const v1::PingRequest& request) const {
  return unary_as<v1::PingResponse>(*this, "Ping", request);
}

Result<v1::InvokeResponse> ZubServiceClient::invoke(const v1::InvokeRequest& request) const {
  return unary_as<v1::InvokeResponse>(*this, "Invoke", request);
}

Result<v1::GetActiveOperationResponse> ZubServiceClient::get_active_operation(
    const v1::GetActiveOperationRequest& request) const {
  return unary_as<v1::GetActiveOperationResponse>(*this, "GetActiveOperation", request);
}

Result<v1::ShutdownResponse> ZubServiceClient::shutdown(const v1::ShutdownRequest& request,
                                                        Limit limit) const {
  return unary_as<v1::ShutdownResponse>(*this, "Shutdown", request, limit);
}

Status ZubServiceClient::run_operation(
    const v1::RunOperationRequest& request,
    const std::function<void(const v1::RunOperationResponse&)>& on_message) const {
  return stream_as<v1::RunOperationResponse>(*this, "RunOperation", request, on_message);
}

Status ZubServiceClient::watch_operation(
    const v1::WatchOperationRequest& request,
    const std::function<void(const v1::WatchOperationResponse&)>& on_message) const {
  return stream_as<v1::WatchOperationResponse>(*this, "WatchOperation", request, on_message);
}

}  // namespace zub::grpc
