// The JSON files the apply writes for people and outside tools (the apply
// lock, the session summary, the library's pointer and version files), and
// the lenient reading of the ones it reads back.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorix::updater {

using OrderedJSON = nlohmann::ordered_json;

// Compact (indent < 0) or indented text of `value`. Text that is not UTF-8 is
// repaired, and "<", ">" and "&" are written as \u003c, \u003e and \u0026 so
// the text is safe to embed in markup.
std::string jsonText(const OrderedJSON& value, int indent);

// "2026-12-17T22:40:00.5Z": UTC, fraction digits only as needed (none when
// zero, trailing zeros dropped). An absent time is the epoch.
std::string rfc3339(const google::protobuf::Timestamp& time);

// The member of `object` whose key equals `key` without regard to ASCII case
// (the last one when several do), or null.
const nlohmann::json* findKey(const nlohmann::json& object, std::string_view key);

}  // namespace quorix::updater
