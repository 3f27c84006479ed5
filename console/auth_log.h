// Append-only log of sign-in steps and saved-password reads in
// <Zub home>/logs/auth.log. Secret values are redacted and control characters
// escaped before a line is written; writing is best effort and never fails
// the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zub::console {

// Whether the auth log still has to take the secrets out of a message.
enum class Redaction {
  kNeeded,
  // The caller redacted every outside text in the form it came in, before
  // quoting it (a failed call's status text). A second pass over the quoted
  // text would read its escapes where the server's text had blanks.
  kDone,
};

// Appends one line for `message`. Never reports a failure; a log path that is
// a link or anything but a regular file of this user is left alone.
void auth_log(std::string_view message, Redaction redaction = Redaction::kNeeded);

// The same, into an explicit file (the Zub home's log in production).
void auth_log_to(const std::filesystem::path& file, std::string_view message,
                 Redaction redaction = Redaction::kNeeded);

// Longest part of a message that comes from outside the console (an id, a
// server's text), so that no caller can grow the log by megabytes a call.
inline constexpr std::size_t kAuthLogPartLimit = 4096;

// `text` whole when it fits the limit, else its first bytes up to the limit
// (whole UTF-8 characters) and a mark " …[N bytes cut]".
std::string auth_log_part(std::string_view text);

// Replaces the values that follow known secret key names with "[redacted]".
// Key names match with ASCII case and the separators '_' and '-' ignored
// (access_token, accessToken and access-token are one key), also inside a
// longer word. White space (any Unicode blank, or an escape standing for one)
// may stand around the separator. A value that opens an object or an array
// is redacted whole, to its matching close; a value in quotes (plain or
// backslash-escaped, as in a quoted status text) runs to its matching quote;
// any other value to white space, a comma, a closing brace, a quote or the
// next secret key name with its separator (before an escaped blank when that
// key follows one). The cost is linear in the length of the message.
std::string redact_secrets(std::string_view message);

// The value of a named field (a call's metadata entry) as the log may show
// it: "[redacted]" when the name holds a secret key name by the rule above,
// or "authorization", "cookie", "token", "secret" or "password"; otherwise
// the value with its own secrets redacted.
std::string redact_field(std::string_view name, std::string_view value);

// Escapes control characters (C0, DEL, C1, line and paragraph separators)
// and bytes that are not UTF-8, so that one message is always one line.
std::string escape_control_chars(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; times before the epoch count as the epoch.
std::string auth_log_timestamp(std::int64_t unix_seconds);

// "{timestamp} pid={pid} console {redacted, escaped message}\n".
std::string auth_log_line(std::string_view message, std::int64_t unix_seconds, pid_t pid,
                          Redaction redaction = Redaction::kNeeded);

}  // namespace zub::console
