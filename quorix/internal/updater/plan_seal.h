// The seal that lets a host hand back a bare plan id: an HMAC-SHA-256 under
// the data directory's private plan key over the plan's protobuf encoding
// with `plan_hmac` left empty. Any change to a stored plan that is not resealed
// with the same key makes it fail to verify.
#pragma once

#include <string>
#include <string_view>

#include "quorix/api/updater/v1/updater.pb.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

// The 32-byte seal of `plan` under `key`. UpdatePlan holds no map fields, so
// its encoding (known fields in field order, then any unknown fields as read)
// is always the same bytes for the same plan.
std::string hmacPlan(std::string_view key, const pb::UpdatePlan& plan);

// True when the plan's `plan_hmac` is its seal under `key`; the comparison
// takes the same time wherever the first difference lies.
bool verifyPlan(std::string_view key, const pb::UpdatePlan& plan);

}  // namespace quorix::updater
