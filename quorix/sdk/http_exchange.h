// One GET with its redirect chain on libcurl, the machinery under
// HTTPFetcher. Redirects are followed here rather than by curl so that the
// chain limit and the refusal of https-to-http hops are ours, and the final
// status is handed to the caller before any body byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quorix/internal/errs/errs.h"
#include "quorix/sdk/context.h"
#include "quorix/sdk/policy.h"

namespace quorix::sdk::internal {

struct ExchangeRequest {
  std::string url;
  std::string range;  // value of the Range header; empty sends none
  int max_redirects = 5;
  Duration idle_timeout{0};
  // Once body bytes flow, fewer than min_bytes_per_second × slow_window of
  // them within any slow_window end the transfer (0: no floor).
  int64_t min_bytes_per_second = 0;
  Duration slow_window{0};
  std::string ca_file;
};

struct ExchangeResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  int64_t content_length = -1;                 // -1 when not stated

  std::string Header(const std::string& lower_name) const;
};

class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The final response's status and headers, before any body byte; an error
  // ends the exchange with that error.
  virtual Error OnResponse(const ExchangeResponse& response) = 0;
  // Body bytes of the final response; an error ends the exchange with it,
  // except one of kind kStopKind, which ends it successfully.
  virtual Error OnBody(std::string_view bytes) = 0;
};

inline constexpr char kStopKind[] = "exchange.stop";

// Sends the request under `ctx`. Transport errors and refused redirects are
// wrapped as `Get "<url>": <text>`; an ended context gives its own error as
// the cause. Handler errors come back unchanged. libcurl is opened by the
// first exchange of the process (curl_library.h); when it cannot be, every
// exchange fails as a transport error whose text names the library.
Error Exchange(const Context& ctx, const ExchangeRequest& request, ResponseHandler& handler);

}  // namespace quorix::sdk::internal
