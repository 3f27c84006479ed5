// The JSON shapes in which call outcomes reach the page.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/grpc/service.pb.h"

namespace zub::grpc {

struct PingInfo {
  std::string version;
  std::string instance_id;
  bool unlocked = false;
};

struct AuthResult {
  bool unlocked = false;
  bool need_2fa = false;
  std::string control_token;
  int64_t expires_in_ms = 0;
  std::string error;
};

struct InvokeResult {
  std::string result_json;
  std::string error;
  // Event objects of an Invoke answer, for the native caller; not in the JSON.
  std::vector<nlohmann::json> events;
};

// Compact JSON objects with their keys in declaration order.
nlohmann::ordered_json to_json(const PingInfo& info);
nlohmann::ordered_json to_json(const AuthResult& result);
nlohmann::ordered_json to_json(const InvokeResult& result);

PingInfo ping_info(const service::v1::PingResponse& response);
AuthResult auth_result(const service::v1::AuthenticateResponse& response);

// Event object: level, message, progress, scope, timeUnixMs (keys sorted).
nlohmann::json operation_event_json(const service::v1::OperationEvent& event);
// The event object with operationId.
nlohmann::json operation_stream_event_json(const std::string& operation_id,
                                           const service::v1::OperationEvent& event);

// The active-operation result: {"active": false} without an operation, else
// the six keys of the operation.
nlohmann::ordered_json active_operation_json(
    const service::v1::GetActiveOperationResponse& response);

}  // namespace zub::grpc
