// Reading small JSON records strictly: every field the record names must be
// there with the right type and may be given only once; other keys are
// skipped whatever they hold; nothing but white space may follow the value.
// (A plain parse would silently keep one of two equal keys.)
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

namespace zub::console_update {

class StrictJson {
 public:
  // Fails with the parser's description of a syntax error.
  static zub::Result<StrictJson> parse(std::string_view text);

  // A view of one object of the document, for reading its fields.
  class Record {
   public:
    // The field's value; fails when it is missing (unless optional, then
    // nullptr), given twice or null.
    zub::Result<const nlohmann::json*> field(std::string_view key, bool optional = false) const;
    zub::Result<std::string> text(std::string_view key) const;
    zub::Result<std::vector<std::string>> texts(std::string_view key) const;
    // The object at `key`, or each object of the array at `key`.
    zub::Result<Record> record(std::string_view key) const;
    zub::Result<std::vector<Record>> records(std::string_view key) const;

   private:
    friend class StrictJson;
    Record(const StrictJson* doc, const nlohmann::json* value, std::string pointer)
        : doc_(doc), value_(value), pointer_(std::move(pointer)) {}
    std::string where(std::string_view key) const;

    const StrictJson* doc_;
    const nlohmann::json* value_;
    std::string pointer_;
  };

  // The top-level value as a record; fails unless it is an object.
  zub::Result<Record> root() const;

 private:
  nlohmann::json value_;
  // JSON pointers of keys that appeared more than once in their object.
  std::set<std::string> duplicated_;
};

}  // namespace zub::console_update
