/*
 * Converts protobuf answers into plain structs and JSON objects. Results use ordered_json, which
 * keeps keys in the order of assignment, so reordering those statements changes the output. Event
 * objects use plain json, which sorts its keys whatever the order here. The functions share no
 * state and can be called in any order.
 */
#include "console/grpc/records.h"

namespace zub::grpc {

namespace v1 = service::v1;

nlohmann::ordered_json to_json(const PingInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["instance_id"] = info.instance_id;
  j["unlocked"] = info.unlocked;
  return j;
}

nlohmann::ordered_json to_json(const AuthResult& result) {
  nlohmann::ordered_json j;
  j["unlocked"] = result.unlocked;
  j["need_2fa"] = result.need_2fa;
  j["control_token"] = result.control_token;
  j["expires_in_ms"] = result.expires_in_ms;
  j["error"] = result.error;
  return j;
}

nlohmann::ordered_json to_json(const InvokeResult& result) {
  nlohmann::ordered_json j;
  j["result_json"] = result.result_json;
  j["error"] = result.error;
  return j;
}

PingInfo ping_info(const v1::PingResponse& response) {
  return PingInfo{response.version(), response.instance_id(), response.unlocked()};
}

AuthResult auth_result(const v1::AuthenticateResponse& response) {
  // The values are matched to the fields by position. Swapping the two leading booleans would
  // still compile, so this list has to follow the struct's declaration order.
  return AuthResult{response.unlocked(), response.need_2fa(), response.control_token(),
                    response.expires_in_ms(), response.error()};
}

nlohmann::json operation_event_json(const v1::OperationEvent& event) {
  nlohmann::json j = nlohmann::json::object();
  j["level"] = event.level();
  j["scope"] = event.scope();
  j["message"] = event.message();
  j["timeUnixMs"] = event.time_unix_ms();
  if (event.has_progress()) {
    // A braced list whose items are all pairs starting with a string becomes an object, not an
    // array.
    j["progress"] = {{"phase", event.progress().phase()},
                     {"current", event.progress().current()},
                     {"total", event.progress().total()}};
  } else {
    // The key stays present without progress, as null, so readers always find it.
    j["progress"] = nullptr;
  }
  return j;
}

nlohmann::json operation_stream_event_json(const std::string& operation_id,
                                           const v1::OperationEvent& event) {
  nlohmann::json j = operation_event_json(event);
  j["operationId"] = operation_id;
  return j;
}

nlohmann::ordered_json active_operation_json(const v1::GetActiveOperationResponse& response) {
  nlohmann::ordered_json j;
  // Presence decides, not content: an operation that is set but has only default values still
  // gives all six keys, with active false.
  if (!response.has_operation()) {
    j["active"] = false;
    return j;
  }
  const v1::ActiveOperation& op = response.operation();
  j["active"] = op.active();
  j["operationId"] = op.operation_id();
  j["operation"] = op.operation();
  j["facade"] = op.facade();
  j["clientId"] = op.client_id();
  j["startedAtUnixMs"] = op.started_at_unix_ms();
  return j;
}

}  // namespace zub::grpc
