// Typed records read from strict JSON (saved connections, managed devices,
// probe answers, the runtime manifest). One set of rules for all of them: keys matched exactly,
// unknown keys skipped whatever their value, a key given twice refused, null accepted for no field,
// the first missing required key named, and a record also accepted as an array of its field values.
// Errors read like "missing field `id`"; in file text they end with " at line L column C", where
// the reader stopped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

namespace zub::strict_json {

enum class FieldType { kText, kFlag, kPort };

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
};

struct RecordShape {
  // "SavedConnection": errors expect "struct SavedConnection".
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// A record's values in field order; an absent optional field is null.
using RecordValues = std::vector<nlohmann::json>;

// A reading error, with the JSON pointer of the value it concerns so that a
// text reader can say where it stopped.
struct ReadError {
  std::string message;
  std::string pointer;
};

// "invalid type: <what value is>, expected <expected>".
std::string invalid_type_message(const nlohmann::json& value, std::string_view expected);

// Reads one record from a parsed JSON value. `pointer` names the value.
zub::Result<RecordValues> read_record(const nlohmann::json& value, const RecordShape& shape,
                                      const std::string& pointer, ReadError* error = nullptr);

// A whole text holding one array of records.
zub::Result<std::vector<RecordValues>> read_record_list_text(std::string_view text,
                                                             const RecordShape& shape);
// A whole text holding one record.
zub::Result<RecordValues> read_record_text(std::string_view text, const RecordShape& shape);

}  // namespace zub::strict_json
