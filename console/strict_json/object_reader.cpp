/*
 * Gives typed access to the fields of a parsed Document without copying its objects. root() and
 * object() return a reader for one object and objects() one for each array element, each with the
 * JSON pointer that leads to it. The typed methods go through field(), which deals with repeated
 * and missing keys, and then check the type themselves.
 */
#include "console/strict_json/object_reader.h"

namespace zub::strict_json {

using nlohmann::json;

std::string type_error(const json& value, std::string_view expected, const std::string& where) {
  return std::string("invalid type: ") + value.type_name() + ", expected " + std::string(expected) +
         " at " + where;
}

zub::Result<ObjectReader> ObjectReader::root(const Document& doc) {
  if (!doc.value().is_object()) return zub::Err(type_error(doc.value(), "an object", "/"));
  // The reader points at the document and at the value inside it, so the document must also not be
  // moved while readers are in use.
  return ObjectReader(&doc, &doc.value(), "");
}

std::string ObjectReader::where(std::string_view key) const {
  // For the key `url` in the object at /recovery/links/0 this gives /recovery/links/0/url.
  return pointer_ + "/" + Document::pointer_token(key);
}

zub::Result<const json*> ObjectReader::field(std::string_view key, bool optional) const {
  // Tested before the lookup, so a repeated key is refused even when the field is optional.
  if (doc_->repeated(*value_, key)) {
    return zub::Err("duplicate field `" + std::string(key) + "` at " + where(key));
  }
  auto it = value_->find(key);
  if (it == value_->end()) {
    if (optional) return static_cast<const json*>(nullptr);
    // A missing field has no place of its own, so the error names the object that lacks it.
    return zub::Err("missing field `" + std::string(key) + "` at " +
                    (pointer_.empty() ? "/" : pointer_));
  }
  // A field that holds null counts as present; text() and the others then refuse it by its type.
  return &*it;
}

zub::Result<std::string> ObjectReader::text(std::string_view key) const {
  auto value = field(key);
  if (!value.ok()) return std::move(value).take_error();
  if (!(*value)->is_string()) return zub::Err(type_error(**value, "a string", where(key)));
  return (*value)->get<std::string>();
}

zub::Result<std::vector<std::string>> ObjectReader::texts(std::string_view key) const {
  auto value = field(key);
  if (!value.ok()) return std::move(value).take_error();
  if (!(*value)->is_array()) return zub::Err(type_error(**value, "a list of strings", where(key)));
  std::vector<std::string> out;
  for (size_t i = 0; i < (*value)->size(); ++i) {
    const json& item = (**value)[i];
    if (!item.is_string()) {
      return zub::Err(type_error(item, "a string", where(key) + "/" + std::to_string(i)));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

zub::Result<ObjectReader> ObjectReader::object(std::string_view key) const {
  auto value = field(key);
  if (!value.ok()) return std::move(value).take_error();
  if (!(*value)->is_object()) return zub::Err(type_error(**value, "an object", where(key)));
  return ObjectReader(doc_, *value, where(key));
}

zub::Result<std::vector<ObjectReader>> ObjectReader::objects(std::string_view key) const {
  auto value = field(key);
  if (!value.ok()) return std::move(value).take_error();
  if (!(*value)->is_array()) return zub::Err(type_error(**value, "a list of objects", where(key)));
  std::vector<ObjectReader> out;
  for (size_t i = 0; i < (*value)->size(); ++i) {
    const json& item = (**value)[i];
    const std::string at = where(key) + "/" + std::to_string(i);
    if (!item.is_object()) return zub::Err(type_error(item, "an object", at));
    // Points at the element inside the document, not at a copy, because repeated() knows objects
    // by their storage.
    out.push_back(ObjectReader(doc_, &item, at));
  }
  return out;
}

}  // namespace zub::strict_json
