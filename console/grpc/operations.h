// Calls made on a copy of a session's client, so that the caller needs the
// session only for the moment of copying.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "console/grpc/client.h"
#include "console/grpc/records.h"
#include "console/result.h"

namespace zub::grpc {

// Receives one stream event object per streamed event, in arrival order; the
// next stream message is read only after it returns.
using EventCallback = std::function<void(nlohmann::json)>;

Result<PingInfo> ping(const ZubServiceClient& client);

Result<InvokeResult> invoke(const ZubServiceClient& client, const std::string& method,
                            const std::string& project_root, const std::string& workspace_plane,
                            const std::string& payload_json, int64_t reserved_number = 0);

// Reads the stream until the server closes it; the last message marked done
// gives the result (two empty texts when none came). A stream that ends with
// a status fails with its status text, also after a done message.
Result<InvokeResult> run_operation(const ZubServiceClient& client, const std::string& operation,
                                   const std::string& project_root,
                                   const std::string& workspace_plane,
                                   const std::string& payload_json, const EventCallback& on_event);

Result<InvokeResult> watch_operation(const ZubServiceClient& client,
                                     const std::string& project_root,
                                     const std::string& operation_id,
                                     const EventCallback& on_event);

Result<nlohmann::ordered_json> active_operation(const ZubServiceClient& client,
                                                const std::string& project_root);

}  // namespace zub::grpc
