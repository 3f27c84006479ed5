// The console's one strict JSON reader. Every JSON text that reaches the
// console from a file, a peer or the page is parsed here: exactly one value
// with nothing but white space after it (a NUL included, which the plain
// parser takes for the end of the text), nesting no deeper than
// kMaxNesting, every key given twice noted (and refused outright in the
// objects a caller names), and the position of the first problem named.
// records.h and object_reader.h read typed fields from the parsed document.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "console/result.h"

namespace zub::strict_json {

// Deepest nesting of arrays and objects a document may have (the top-level
// value is level 1). Far above any document the console reads, and low
// enough that whatever copies, compares or prints a parsed value (which
// recurses once per level) never comes near the end of a thread's stack.
inline constexpr std::size_t kMaxNesting = 512;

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

// Move-only: the repeated keys are noted by the identity of the objects that
// hold them, which a copy of the value would not share.
class Document {
 public:
  // Each repeated key with the object that holds it, named by the object's
  // storage (which stays put when the value is moved): noting one costs the
  // same however deep its object lies.
  using RepeatedKeys = std::set<std::pair<const nlohmann::json::object_t*, std::string>>;

  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Fails with ParseError::message; `error`, when given, receives both forms.
  static zub::Result<Document> parse(std::string_view text, ParseOptions options = {},
                                     ParseError* error = nullptr);

  const nlohmann::json& value() const { return value_; }

  // The parsed value itself, for a caller that keeps parts of it: moving
  // them out costs nothing, where a copy would walk the whole value.
  nlohmann::json take_value() && { return std::move(value_); }

  // Whether `key` was given more than once in `object` (an object of this
  // document's value); the document holds the last of its values.
  bool repeated(const nlohmann::json& object, std::string_view key) const;

  // Whether any object of the document has a key given more than once.
  bool has_repeated_keys() const { return !repeated_.empty(); }

  // " at line L column C" for where the value at `pointer` ended (the end of
  // the text for a value whose end was not remembered).
  std::string position_of(const std::string& pointer) const;

  // Position text for a byte offset into `text`.
  static std::string position_at(std::string_view text, std::size_t offset);

  // `key` as one token of a JSON pointer ("~" and "/" escaped).
  static std::string pointer_token(std::string_view key);

 private:
  Document() = default;

  std::string text_;
  nlohmann::json value_;
  std::map<std::string, std::size_t> ends_;
  RepeatedKeys repeated_;
};

}  // namespace zub::strict_json
