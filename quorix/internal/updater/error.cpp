/*
 * Builds error records and file errors; text is cleaned when newError or osError runs, and
 * failedEvent copies a finished record unchanged.
 */
#include "quorix/internal/updater/error.h"

#include <cerrno>
#include <cstring>

#include "quorix/internal/errs/text.h"

namespace quorix::updater {

pb::Error newError(pb::ErrorCode code, bool retryable, std::string_view message) {
  pb::Error error;
  error.set_code(code);
  error.set_retryable(retryable);
  error.set_message(ValidUtf8(message));
  return error;
}

pb::UpdaterEvent failedEvent(const pb::Error& error) {
  pb::UpdaterEvent event;
  *event.mutable_failed()->mutable_error() = error;
  return event;
}

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errnum);
  // Cleaning covers the joined text, so bad bytes from any of its parts are caught.
  return Error::New(ValidUtf8(text), errnum == ENOENT ? kNotFound : "");
}

}  // namespace quorix::updater
