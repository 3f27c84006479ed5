// Opening a connection: endpoint rules, TLS settings and an eager connect
// bounded to five seconds (TCP and, with TLS, the handshake).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/grpc/session.h"
#include "console/result.h"

namespace zub::grpc {

inline constexpr std::chrono::milliseconds kConnectTimeLimit{5000};

// Test-only: a PEM file of extra trusted roots, added to the platform's
// trust store; read only under the test switch (ZUB_TEST_AUTOMATION=1).
inline constexpr const char* kTestRootsEnv = "ZUB_TEST_TLS_ROOTS";

// Makes a session over a new channel to `endpoint`. Failures:
// "HTTPS 端点必须启用 TLS", "invalid URI", "transport error".
Result<std::unique_ptr<Session>> connect_channel(const std::string& endpoint,
                                                 const std::string& token,
                                                 const std::string& tls_server_name, bool tls);

// The parts of a normalised endpoint.
struct EndpointUri {
  std::string uri;     // with its scheme
  std::string target;  // host:port for the gRPC channel (default port filled in)
};

// Adds "https://" or "http://" unless the endpoint names one (case-sensitive)
// and checks the result as a URI.
Result<EndpointUri> normalize_endpoint(const std::string& endpoint, bool tls);

// The requested name without surrounding white space, else the host taken
// from the endpoint text.
std::string tls_server_name(const std::string& requested, const std::string& endpoint);

// A DNS name or an IP address that a certificate can be checked against.
bool is_usable_server_name(std::string_view name);

}  // namespace zub::grpc
