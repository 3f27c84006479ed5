/*
 * Writes a call status as one line of text: code name, quoted message, detail bytes and metadata.
 * The plain and the redacted form share one formatter and differ in what they feed it. All message
 * and metadata text passes through quote_escaped(), so control characters in server text cannot
 * break the line. Statuses made locally take the same path with empty details and metadata.
 */
#include "console/grpc/status_text.h"

#include <cstdint>
#include <cstdio>

#include "console/auth_log.h"
#include "console/grpc/utf8.h"

namespace zub::grpc {

std::string_view status_code_name(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
      return "Ok";
    case ::grpc::StatusCode::CANCELLED:
      return "Cancelled";
    case ::grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED:
      return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL:
      return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A code outside the listed ones shares the name of UNKNOWN.
    default:
      return "Unknown";
  }
}

std::string quote_escaped(std::string_view text) {
  // Repairing the text first means the loop below meets only complete UTF-8 sequences.
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for (size_t i = 0; i < valid.size(); ++i) {
    // The cast matters where char is signed: a byte such as E4 would be negative and pass the c <
    // 0x20 test as a control character.
    const auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next byte of the text, while the default's
        // break leads to the checks below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080..U+009F) are escaped like C0 ones.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(valid[i + 1]));
      out += buf;
      ++i;
    } else {
      // Bytes of other multi-byte characters are copied one by one and so stay intact.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

std::string details_text(std::string_view details) {
  std::string out = "[";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    // Going through uint8_t first keeps FF at 255; a signed char widened directly would become a
    // huge unsigned number.
    out += std::to_string(static_cast<unsigned>(static_cast<uint8_t>(details[i])));
  }
  out += "]";
  return out;
}

// The text of `status` with `details` already written out.
std::string formatted(const CallStatus& status, std::string_view details) {
  std::string metadata = "{";
  // Entries keep their stored order, and a repeated key is printed each time.
  for (size_t i = 0; i < status.metadata.size(); ++i) {
    if (i > 0) metadata += ", ";
    metadata += quote_escaped(status.metadata[i].first);
    metadata += ": ";
    metadata += quote_escaped(status.metadata[i].second);
  }
  metadata += "}";
  std::string out = "status: ";
  out += status_code_name(status.code);
  out += ", message: ";
  out += quote_escaped(status.message);
  out += ", details: ";
  out += details;
  out += ", metadata: ";
  out += metadata;
  return out;
}

}  // namespace

std::string status_text(const CallStatus& status) {
  return formatted(status, details_text(status.details));
}

std::string redacted_status_text(const CallStatus& status) {
  // Works on a copy so that the caller's status stays whole. Redaction has to come before quoting,
  // which would turn the quotes around a value into \" and a tab into a backslash and t.
  CallStatus redacted = status;
  redacted.message = console::redact_secrets(status.message);
  // The key is passed along because a name such as authorization can call for hiding the whole
  // value.
  for (auto& [key, value] : redacted.metadata) value = console::redact_field(key, value);
  // Details are raw bytes and are not searched but replaced whole; the empty list stays visible,
  // so the log still tells whether there were any.
  return formatted(redacted, status.details.empty() ? "[]" : "[redacted]");
}

CallStatus local_status(::grpc::StatusCode code, std::string message) {
  return CallStatus{code, std::move(message), {}, {}};
}

std::string local_status_text(::grpc::StatusCode code, std::string message) {
  return status_text(local_status(code, std::move(message)));
}

}  // namespace zub::grpc
