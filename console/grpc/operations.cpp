/*
 * Turns plain arguments into request messages, sends them through a ZubServiceClient and converts
 * the answers into the structs and JSON of records.h. Single-answer calls convert their answer as
 * soon as it is in. The two streaming calls hand each message to one shared helper, which forwards
 * events to the caller's callback and gathers the final texts in a local InvokeResult. That result
 * is returned only when the stream's own status is good, so a failed stream yields its error
 * alone, even if events were delivered before it. Nothing is kept between calls.
 */
#include "console/grpc/operations.h"

#include "console/grpc/utf8.h"

namespace zub::grpc {

namespace v1 = service::v1;

Result<PingInfo> ping(const ZubServiceClient& client) {
  auto answer = client.ping(v1::PingRequest());
  if (!answer) return std::move(answer).take_error();
  return ping_info(*answer);
}

Result<InvokeResult> invoke(const ZubServiceClient& client, const std::string& method,
                            const std::string& project_root, const std::string& workspace_plane,
                            const std::string& payload_json, int64_t reserved_number) {
  v1::InvokeRequest request;
  request.set_method(method);
  request.set_project_root(project_root);
  request.set_payload_json(payload_json);
  request.set_reserved_number(reserved_number);
  request.set_workspace_plane(workspace_plane);
  auto answer = client.invoke(request);
  if (!answer) return std::move(answer).take_error();
  InvokeResult result;
  // Malformed bytes are replaced here because nlohmann's dump() throws by default on a string that
  // is not valid UTF-8. The error text stays empty on this path, since a failed call has already
  // returned above.
  result.result_json = lossy_utf8(answer->result_json());
  for (const auto& event : answer->events()) result.events.push_back(operation_event_json(event));
  return result;
}

namespace {

// The same reading for both operation streams, whose messages share fields.
template <typename Message>
void take_stream_message(const Message& message, InvokeResult& result,
                         const EventCallback& on_event) {
  // The event and the done mark are tested separately, so one message may carry both; its event
  // then reaches the callback before the result is stored.
  if (message.has_event()) {
    on_event(operation_stream_event_json(message.operation_id(), message.event()));
  }
  // Both texts are assigned, not appended: a second done message replaces the first one's error as
  // well, even with an empty text.
  if (message.done()) {
    result.result_json = lossy_utf8(message.result_json());
    result.error = message.error();
  }
}

}  // namespace

Result<InvokeResult> run_operation(const ZubServiceClient& client, const std::string& operation,
                                   const std::string& project_root,
                                   const std::string& workspace_plane,
                                   const std::string& payload_json, const EventCallback& on_event) {
  v1::RunOperationRequest request;
  request.set_operation(operation);
  request.set_project_root(project_root);
  // The identity comes from the client's interceptor, so the caller cannot pass a different one.
  request.set_client_id(client.interceptor().client_id());
  request.set_facade(client.interceptor().facade());
  request.set_payload_json(payload_json);
  request.set_reserved_number(0);
  request.set_workspace_plane(workspace_plane);
  InvokeResult result;
  // Capturing by reference works because the call returns only after the stream has ended, while
  // both objects are still alive.
  auto status = client.run_operation(request, [&](const v1::RunOperationResponse& m) {
    take_stream_message(m, result, on_event);
  });
  if (!status) return std::move(status).take_error();
  return result;
}

Result<InvokeResult> watch_operation(const ZubServiceClient& client,
                                     const std::string& project_root,
                                     const std::string& operation_id,
                                     const EventCallback& on_event) {
  v1::WatchOperationRequest request;
  request.set_project_root(project_root);
  request.set_operation_id(operation_id);
  InvokeResult result;
  auto status = client.watch_operation(request, [&](const v1::WatchOperationResponse& m) {
    take_stream_message(m, result, on_event);
  });
  if (!status) return std::move(status).take_error();
  return result;
}

Result<nlohmann::ordered_json> active_operation(const ZubServiceClient& client,
                                                const std::string& project_root) {
  v1::GetActiveOperationRequest request;
  request.set_project_root(project_root);
  auto answer = client.get_active_operation(request);
  if (!answer) return std::move(answer).take_error();
  // An answer without an operation is a success too and becomes {"active": false}.
  return active_operation_json(*answer);
}

}  // namespace zub::grpc
