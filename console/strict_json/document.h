// The console's one strict JSON reader. Every JSON text that reaches the
// console from a file, a peer or the page is parsed here: exactly one value
// with nothing but white space after it (a NUL included, which the plain
// parser takes for the end of the text), every key given twice noted (and
// refused outright in the objects a caller names), and the position of the
// first problem named. records.h and object_reader.h read typed fields from
// the parsed document.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::strict_json {

// Why a parse stopped, in the two forms its callers report.
struct ParseError {
  // "<what went wrong> at line L column C".
  std::string message;
  // The JSON parser's own whole text for a syntax error (the message above
  // for a problem this reader finds itself).
  std::string parser_text;
};

struct ParseOptions {
  // Depth of the records in the document (0: the document is a record; 1:
  // an array of records; -1: none). A key given twice in a record is refused
  // while parsing, and where each value down to the records' fields ended is
  // remembered for position_of().
  int record_depth = -1;
};

class Document {
 public:
  // Fails with ParseError::message; `error`, when given, receives both forms.
  static zub::Result<Document> parse(std::string_view text, ParseOptions options = {},
                                     ParseError* error = nullptr);

  const nlohmann::json& value() const { return value_; }

  // Whether the key at `pointer` (a JSON pointer) was given more than once
  // in its object; the document holds the last of its values.
  bool repeated(const std::string& pointer) const { return repeated_.count(pointer) != 0; }

  // " at line L column C" for where the value at `pointer` ended (the end of
  // the text for a value whose end was not remembered).
  std::string position_of(const std::string& pointer) const;

  // Position text for a byte offset into `text`.
  static std::string position_at(std::string_view text, std::size_t offset);

  // `key` as one token of a JSON pointer ("~" and "/" escaped).
  static std::string pointer_token(std::string_view key);

 private:
  std::string text_;
  nlohmann::json value_;
  std::map<std::string, std::size_t> ends_;
  std::set<std::string> repeated_;
};

}  // namespace zub::strict_json
