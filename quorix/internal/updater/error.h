// Protocol error records: how failures leave the sidecar. Every text placed
// in a record is made valid UTF-8 here, so an event can always be encoded.
#pragma once

#include <string>
#include <string_view>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

// An Error record without attempts or recovery.
pb::Error newError(pb::ErrorCode code, bool retryable, std::string_view message);

// A top-level `failed` event holding `error`.
pb::UpdaterEvent failedEvent(const pb::Error& error);

// Kind of the errors that name a file or record that does not exist.
inline constexpr const char* kNotFound = "not-found";

// "<op> <path>: <system error text>", valid UTF-8 whatever bytes the path
// holds; ENOENT errors carry kind kNotFound.
Error osError(std::string_view op, std::string_view path, int errnum);

}  // namespace quorix::updater
