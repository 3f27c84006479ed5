/*
 * Parses a JSON text while noting where an object repeats a key, then hands out records that look
 * up fields and check their types. parse() stores the repeats as pointers; root() and the record
 * readers build the same pointers on the way down, and field() refuses a key whose pointer was
 * noted. Records point into the StrictJson they came from, so it must stay alive and unmoved while
 * they are used. A repeat under a key that is not read fails nothing.
 */
#include "console/console_update/strict_json.h"

namespace zub::console_update {

using nlohmann::json;

namespace {

// An object or array still open during the parse. Objects use `keys` and `key`, arrays use
// `index`, the position of the element being read.
struct Frame {
  bool is_object;
  std::string pointer;
  std::set<std::string> keys;
  std::string key;
  size_t index = 0;
};

std::string type_error(const json& value, const char* expected, const std::string& where) {
  return std::string("invalid type: ") + value.type_name() + ", expected " + expected + " at " +
         where;
}

}  // namespace

zub::Result<StrictJson> StrictJson::parse(std::string_view text) {
  StrictJson doc;
  std::vector<Frame> frames;
  // Names the value about to start by its container. In `{"a":[1,{"b":1,"b":2}]}` the inner object
  // opens as `/a/1`, so its second `b` is noted as `/a/1/b`. The top-level value gets the empty
  // pointer.
  auto child_pointer = [&]() -> std::string {
    if (frames.empty()) return "";
    const Frame& top = frames.back();
    return top.pointer + "/" + (top.is_object ? top.key : std::to_string(top.index));
  };
  auto after_value = [&] {
    if (!frames.empty() && !frames.back().is_object) ++frames.back().index;
  };
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames.push_back(
            Frame{event == json::parse_event_t::object_start, child_pointer(), {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Popping comes first: the container that closed is itself a finished element of the one
        // around it, whose index must move on.
        if (!frames.empty()) frames.pop_back();
        after_value();
        break;
      case json::parse_event_t::key:
        if (!frames.empty() && parsed.is_string()) {
          Frame& top = frames.back();
          top.key = parsed.get<std::string>();
          if (!top.keys.insert(top.key).second) doc.duplicated_.insert(top.pointer + "/" + top.key);
        }
        break;
      case json::parse_event_t::value:
        after_value();
        break;
    }
    return true;
  };
  try {
    doc.value_ = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& e) {
    return zub::Err(e.what());
  }
  return doc;
}

zub::Result<StrictJson::Record> StrictJson::root() const {
  if (!value_.is_object()) return zub::Err(type_error(value_, "an object", "/"));
  return Record(this, &value_, "");
}

// Must join the parts exactly as parse() does, since a duplicate is found by equal text.
std::string StrictJson::Record::where(std::string_view key) const {
  return pointer_ + "/" + std::string(key);
}

zub::Result<const json*> StrictJson::Record::field(std::string_view key, bool optional) const {
  const std::string at = where(key);
  // Comes before the lookup because the parsed object holds just one of two equal keys and would
  // look sound. An optional field given twice fails too.
  if (doc_->duplicated_.count(at) != 0)
    return zub::Err("duplicate field `" + std::string(key) + "` at " + at);
  auto it = value_->find(key);
  if (it == value_->end()) {
    if (optional) return static_cast<const json*>(nullptr);
    return zub::Err("missing field `" + std::string(key) + "` at " +
                    (pointer_.empty() ? "/" : pointer_));
  }
  return &*it;
}

zub::Result<std::string> StrictJson::Record::text(std::string_view key) const {
  auto value = field(key);
  if (!value.ok()) return std::move(value).take_error();
  // A null fails here as well: "invalid type: null, expected a string at /name" for the key `name`
  // of the root.
  if (!(*value)->is_string()) return zub::Err(type_error(**value, "a string", where(key)));
  return (*value)->get<std::string>();
}

zub::Result<std::vector<std::string>> StrictJson::Record::texts(std::string_view key) const {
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

zub::Result<StrictJson::Record> StrictJson::Record::record(std::string_view key) const {
  auto value = field(key);
  if (!value.ok()) return std::move(value).take_error();
  if (!(*value)->is_object()) return zub::Err(type_error(**value, "an object", where(key)));
  return Record(doc_, *value, where(key));
}

zub::Result<std::vector<StrictJson::Record>> StrictJson::Record::records(
    std::string_view key) const {
  auto value = field(key);
  if (!value.ok()) return std::move(value).take_error();
  if (!(*value)->is_array()) return zub::Err(type_error(**value, "a list of objects", where(key)));
  std::vector<Record> out;
  for (size_t i = 0; i < (*value)->size(); ++i) {
    const json& item = (**value)[i];
    const std::string at = where(key) + "/" + std::to_string(i);
    // One element of another type fails the whole list; an empty array gives an empty vector.
    if (!item.is_object()) return zub::Err(type_error(item, "an object", at));
    out.push_back(Record(doc_, &item, at));
  }
  return out;
}

}  // namespace zub::console_update
