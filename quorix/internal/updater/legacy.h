// The check state that older sidecars kept as "state.json". It is only ever
// read, once, to seed the first protobuf state file.
#pragma once

#include <string_view>

#include "quorix/api/updater/v1/updater.pb.h"

namespace quorix::updater {

// The LastResult for a legacy result word, compared exactly (case included);
// LAST_RESULT_UNSPECIFIED for any other word.
quorix::updater::v1::LastResult MapLegacyLastResult(std::string_view word);

// The state held by a legacy JSON document: "lastCheckAt" (RFC 3339),
// "lastResult", the three sequence numbers and "skipped", keys matched without
// regard to case. A document that is not such an object gives an empty state.
quorix::updater::v1::PersistedState ParseLegacyState(std::string_view json);

}  // namespace quorix::updater
