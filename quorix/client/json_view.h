// The JSON view of sidecar results that the console hands to its page:
// camelCase keys in ascending byte order; text, boolean, number, enumeration
// and repeated fields always written; absent messages and time stamps left
// out (never null); 64-bit integers as decimal strings; bytes as padded
// standard base64; enumerations by their full names; a oneof as one key;
// time stamps as RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits and the
// offset "+00:00" (rewritten to "Z" in a check result).
//
// Building a view fails with "Invalid variant N" for an enumeration number
// outside its type, "out of range integral type conversion attempted" for
// negative nanoseconds and "invalid or out-of-range datetime" for a time
// outside the years 0000 to 9999 (or a leap second not at a minute's end);
// the first bad field in field order decides.
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::client {

namespace pb = quorix::updater::v1;

// The view of any protocol message (nlohmann::json keeps keys sorted).
Result<nlohmann::json> MessageView(const google::protobuf::Message& message);

// The check result's view as compact text, after normalize_utc_timestamps.
Result<std::string> check_result_to_json(const pb::CheckResult& result);

// The status snapshot's view; its time stamps keep "+00:00".
Result<nlohmann::json> status_to_json(const pb::StatusSnapshot& status);

// Rewrites, anywhere in `value`, every string of at least 25 bytes with "-"
// at index 4 and "T" at index 10 that ends in "+00:00" to end in "Z".
void normalize_utc_timestamps(nlohmann::json& value);

// RFC 3339 text of a time stamp, ending in "+00:00".
Result<std::string> TimestampText(int64_t seconds, int32_t nanos);

}  // namespace quorix::client
