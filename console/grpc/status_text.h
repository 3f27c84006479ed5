// The one text form of a failed call: code name, quoted message, details and
// the metadata that came with the status. The page recognises a locked
// session by the code name and by markers in the message, so both must show.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zub::grpc {

struct CallStatus {
  ::grpc::StatusCode code = ::grpc::StatusCode::OK;
  std::string message;
  std::string details;  // raw bytes of the status details
  std::vector<std::pair<std::string, std::string>> metadata;
};

// "Ok", "Cancelled", ... "Unauthenticated".
std::string_view status_code_name(::grpc::StatusCode code);

// Text between double quotes with quote, backslash and control characters
// escaped; other characters (Chinese included) unchanged; invalid UTF-8
// becomes U+FFFD.
std::string quote_escaped(std::string_view text);

// "status: {}, message: {}, details: {}, metadata: {}".
std::string status_text(const CallStatus& status);

// The same text as the auth log keeps it. Secrets are taken out of the
// server's texts as it sent them, before they are quoted (quoting turns the
// blank that ends a secret into an escape): the message is redacted, so is
// every metadata value, a secret key's whole; the details, the server's
// bytes written as numbers, show as "[redacted]" when there are any.
std::string redacted_status_text(const CallStatus& status);

// A status made on our side for a call refused or failed before or without a
// server status.
CallStatus local_status(::grpc::StatusCode code, std::string message);

// status_text() of local_status().
std::string local_status_text(::grpc::StatusCode code, std::string message);

}  // namespace zub::grpc
