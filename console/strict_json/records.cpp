/*
 * Turns JSON values into records whose fields are described by a RecordShape. The two text readers
 * parse with Document at the depth where their records lie, then pass each record to
 * read_record(), which checks it and returns the values in the order of the shape. On failure
 * read_record() also reports a JSON pointer, and the text readers look that pointer up in the
 * document to end the message with a line and column.
 */
#include "console/strict_json/records.h"

#include <algorithm>

#include "console/strict_json/document.h"

namespace zub::strict_json {

using nlohmann::json;

namespace {

// How a value is named when it is not what a field expects.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    default:
      return "null";
  }
}

// Checks one field value; the error message when it does not fit.
std::optional<std::string> check_field(const json& value, FieldType type) {
  switch (type) {
    case FieldType::kText:
      if (!value.is_string()) return invalid_type_message(value, "a string");
      return std::nullopt;
    case FieldType::kFlag:
      if (!value.is_boolean()) return invalid_type_message(value, "a boolean");
      return std::nullopt;
    case FieldType::kPort:
      // The unsigned test must come first: is_number_integer() is true for unsigned numbers too,
      // and reading a huge one as signed could turn it negative. 65536 and -1 are integers out of
      // range and give "invalid value"; 80.0 is no integer and gives "invalid type".
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= 65535) return std::nullopt;
        return "invalid value: integer `" + value.dump() + "`, expected u16";
      }
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
          value.get<std::int64_t>() <= 65535) {
        return std::nullopt;
      }
      if (value.is_number_integer()) {
        return "invalid value: integer `" + value.dump() + "`, expected u16";
      }
      return invalid_type_message(value, "u16");
  }
  return std::nullopt;
}

zub::Result<RecordValues> fail(ReadError* error, std::string message, std::string pointer) {
  // The message is copied here and moved only on the next line, so both receive it.
  if (error != nullptr) *error = ReadError{message, std::move(pointer)};
  return zub::Err(std::move(message));
}

std::size_t required_count(const RecordShape& shape) {
  return static_cast<std::size_t>(std::count_if(shape.fields.begin(), shape.fields.end(),
                                                [](const FieldSpec& f) { return f.required; }));
}

}  // namespace

std::string invalid_type_message(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

zub::Result<RecordValues> read_record(const json& value, const RecordShape& shape,
                                      const std::string& pointer, ReadError* error) {
  const std::string expected_struct = "struct " + std::string(shape.name);
  // One slot for each field of the shape. A slot still null at the end means that the field was
  // not given, since check_field() refuses null for each of its field types.
  RecordValues values(shape.fields.size());
  if (value.is_object()) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const std::string key(shape.fields[i].name);
      const auto it = value.find(key);
      // Only keys of the shape are looked up, so unknown keys in the object are skipped.
      if (it == value.end()) continue;
      if (auto bad = check_field(*it, shape.fields[i].type)) {
        return fail(error, *bad, pointer + "/" + Document::pointer_token(key));
      }
      values[i] = *it;
    }
    // A second pass, so a field of the wrong type is reported before a missing one, whatever their
    // order in the shape.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].required && values[i].is_null()) {
        return fail(error, "missing field `" + std::string(shape.fields[i].name) + "`", pointer);
      }
    }
    return values;
  }
  if (value.is_array()) {
    const std::size_t size = value.size();
    // An array gives the fields by position. Comparing counts is enough when the shape lists its
    // required fields first: with two required out of three, an array of two fills slots 0 and 1
    // and leaves slot 2 null.
    if (size < required_count(shape)) {
      return fail(error,
                  "invalid length " + std::to_string(size) + ", expected " + expected_struct +
                      " with " + std::to_string(shape.fields.size()) + " elements",
                  pointer);
    }
    // Must come before the loop, which uses the array's index on the shape's fields and on the
    // slots.
    if (size > shape.fields.size()) {
      return fail(error,
                  "invalid length " + std::to_string(size) + ", expected fewer elements in array",
                  pointer);
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (auto bad = check_field(value[i], shape.fields[i].type)) {
        return fail(error, *bad, pointer + "/" + std::to_string(i));
      }
      values[i] = value[i];
    }
    return values;
  }
  return fail(error, invalid_type_message(value, expected_struct), pointer);
}

zub::Result<std::vector<RecordValues>> read_record_list_text(std::string_view text,
                                                             const RecordShape& shape) {
  auto parsed = Document::parse(text, {.record_depth = 1});
  if (!parsed) return std::move(parsed).take_error();
  const json& doc = parsed->value();
  if (!doc.is_array()) {
    // The empty pointer is the top-level value, whose end is remembered at any record depth.
    return zub::Err(invalid_type_message(doc, "a sequence") + parsed->position_of(""));
  }
  std::vector<RecordValues> records;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    ReadError error;
    auto record = read_record(doc[i], shape, "/" + std::to_string(i), &error);
    if (!record) return zub::Err(error.message + parsed->position_of(error.pointer));
    records.push_back(std::move(*record));
  }
  return records;
}

zub::Result<RecordValues> read_record_text(std::string_view text, const RecordShape& shape) {
  // At depth 0 the document is the record, so its fields are one level down and its pointers start
  // at the empty one.
  auto parsed = Document::parse(text, {.record_depth = 0});
  if (!parsed) return std::move(parsed).take_error();
  ReadError error;
  auto record = read_record(parsed->value(), shape, "", &error);
  if (!record) return zub::Err(error.message + parsed->position_of(error.pointer));
  return record;
}

}  // namespace zub::strict_json
