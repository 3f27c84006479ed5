// Reading named fields of the objects of a strict JSON document (the update
// configuration and preferences): every field read must be there with the
// right type and may be given only once; other keys are skipped whatever
// they hold. Errors name the field's JSON pointer, as in
// "missing field `url` at /recovery/links/0".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"
#include "console/strict_json/document.h"

namespace zub::strict_json {

// A view of one object of a document; the document must outlive it.
class ObjectReader {
 public:
  // The top-level value; fails unless it is an object.
  static zub::Result<ObjectReader> root(const Document& doc);

  // The field's value; fails when it is missing (unless optional, then
  // nullptr) or given twice.
  zub::Result<const nlohmann::json*> field(std::string_view key, bool optional = false) const;
  zub::Result<std::string> text(std::string_view key) const;
  zub::Result<std::vector<std::string>> texts(std::string_view key) const;
  // The object at `key`, or each object of the array at `key`.
  zub::Result<ObjectReader> object(std::string_view key) const;
  zub::Result<std::vector<ObjectReader>> objects(std::string_view key) const;

 private:
  ObjectReader(const Document* doc, const nlohmann::json* value, std::string pointer)
      : doc_(doc), value_(value), pointer_(std::move(pointer)) {}
  std::string where(std::string_view key) const;

  const Document* doc_;
  const nlohmann::json* value_;
  std::string pointer_;
};

// "invalid type: <JSON type>, expected <expected> at <where>".
std::string type_error(const nlohmann::json& value, std::string_view expected,
                       const std::string& where);

}  // namespace zub::strict_json
