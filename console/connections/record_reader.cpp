/*
 * Reads JSON records against a table of field names and types, and gives errors a line and column.
 * Text goes first through StrictText::parse, where a SAX handler builds the document, refuses
 * repeated record keys and notes the offset at which values ended, under their JSON pointers.
 * read_record then checks the finished document and reports a failure as a message plus a pointer.
 * The text readers turn that pointer back into a position through the noted offsets, so both sides
 * must spell pointers the same way.
 */
#include "console/connections/record_reader.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace zub::connections {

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

// A null given for a text field yields "invalid type: null, expected a string".
std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Checks one field value; the error message when it does not fit.
std::optional<std::string> check_field(const json& value, FieldType type) {
  switch (type) {
    case FieldType::kText:
      if (!value.is_string()) return invalid_type(value, "a string");
      return std::nullopt;
    case FieldType::kFlag:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      return std::nullopt;
    case FieldType::kPort:
      // The library keeps non-negative parsed integers as unsigned, so 70000 is refused here as an
      // invalid value, while 80.0 is a float and falls through to the type error below.
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= 65535) return std::nullopt;
        return "invalid value: integer `" + value.dump() + "`, expected u16";
      }
      // Signed storage covers negative numbers, and also values built in code from a signed
      // integer, which may still be in range.
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
          value.get<std::int64_t>() <= 65535) {
        return std::nullopt;
      }
      if (value.is_number_integer()) {
        return "invalid value: integer `" + value.dump() + "`, expected u16";
      }
      return invalid_type(value, "u16");
  }
  return std::nullopt;
}

// Escapes one JSON pointer token in a single pass, so the "~" of an inserted escape is not escaped
// again: "a/b~c" becomes "a~1b~0c".
std::string escape_token(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives the caller the message and pointer separately when `error` is set, and returns the bare
// message as the error in either case. The message is copied before it is moved.
zub::Result<RecordValues> fail(ReadError* error, std::string message, std::string pointer) {
  if (error != nullptr) *error = ReadError{message, std::move(pointer)};
  return zub::Err(std::move(message));
}

// The smallest length accepted for a record in array form. This works as a minimum because
// elements are matched by position, which relies on required fields standing before optional ones
// in the shape.
std::size_t required_count(const RecordShape& shape) {
  return static_cast<std::size_t>(std::count_if(shape.fields.begin(), shape.fields.end(),
                                                [](const FieldSpec& f) { return f.required; }));
}

}  // namespace

std::string invalid_type_message(const json& value, std::string_view expected) {
  return invalid_type(value, expected);
}

zub::Result<RecordValues> read_record(const json& value, const RecordShape& shape,
                                      const std::string& pointer, ReadError* error) {
  const std::string expected_struct = "struct " + std::string(shape.name);
  // Slots start as null and stay null for absent fields. No field type accepts a null value, so a
  // null slot in the result can only mean that the field was not given.
  RecordValues values(shape.fields.size());
  if (value.is_object()) {
    // Walks the shape and not the object, so unknown keys are ignored and the first bad field in
    // shape order is the one reported. Type errors therefore come before missing fields.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const std::string key(shape.fields[i].name);
      const auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto bad = check_field(*it, shape.fields[i].type)) {
        return fail(error, *bad, pointer + "/" + escape_token(key));
      }
      values[i] = *it;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].required && values[i].is_null()) {
        // A missing field has no value to point at, so the pointer names the record itself.
        return fail(error, "missing field `" + std::string(shape.fields[i].name) + "`", pointer);
      }
    }
    return values;
  }
  if (value.is_array()) {
    const std::size_t size = value.size();
    // With 7 required fields out of 11, lengths 7 to 11 pass. Length 6 fails here and 12 fails in
    // the next check. Trailing fields left out stay null.
    if (size < required_count(shape)) {
      return fail(error,
                  "invalid length " + std::to_string(size) + ", expected " + expected_struct +
                      " with " + std::to_string(shape.fields.size()) + " elements",
                  pointer);
    }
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
  return fail(error, invalid_type(value, expected_struct), pointer);
}

namespace {

// An input iterator over the text that remembers how far the parser read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser takes its iterators by value, so progress is kept behind a pointer that all copies
  // share. The end iterator passes null because it has nothing to report.
  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // Only moves forward, so a lagging copy cannot pull the mark back.
    if (furthest_ != nullptr && at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// Builds the document, refuses repeated keys in record objects and notes
// where each value down to the record fields ended.
class StrictHandler {
 public:
  StrictHandler(const char* begin, const char** furthest, int record_depth,
                std::map<std::string, std::size_t>& ends)
      : begin_(begin), furthest_(furthest), record_depth_(record_depth), ends_(ends) {}

  json root;
  std::string error;
  std::size_t error_offset = 0;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
  bool string(std::string& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return scalar(json(nullptr)); }

  bool start_object(std::size_t) { return open(json::object(), true); }
  bool start_array(std::size_t) { return open(json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& frame = frames_.back();
    // The depth is the number of containers around the object: 0 for a record that is the whole
    // text, 1 for records in a list. Keys are collected at that depth only. Elsewhere a repeated
    // key is accepted and the later value replaces the earlier one.
    if (static_cast<int>(frames_.size()) - 1 == record_depth_ && !frame.keys.insert(k).second) {
      error = "duplicate field `" + k + "`";
      error_offset = offset();
      // Returning false from a handler method stops the parser, which makes sax_parse return
      // false.
      return false;
    }
    frame.token = k;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <text>"
    if (const auto at = what.find(": "); at != std::string::npos) what = what.substr(at + 2);
    error = what;
    // The position counts characters read, including the one that caused the error, so one is
    // taken off to get the offset before it.
    error_offset = position == 0 ? 0 : position - 1;
    return false;
  }

 private:
  // One open container. `token` is the key or index of the value being read in it, so the tokens
  // of all open frames together spell the current pointer.
  struct Frame {
    json* node = nullptr;
    bool is_object = false;
    std::size_t next_index = 0;
    std::string token;
    std::set<std::string> keys;
  };

  // Bytes read so far, including the look-ahead character the parser needs to find the end of a
  // number.
  std::size_t offset() const { return static_cast<std::size_t>(*furthest_ - begin_); }

  std::string pointer() const {
    std::string out;
    for (const Frame& f : frames_) out += "/" + escape_token(f.token);
    return out;
  }

  // Places a new value in the current container and returns it.
  json* place(json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& frame = frames_.back();
    // The returned address stays valid while the new value is open, because only the innermost
    // container grows. A parent array may reallocate on its next element, but by then the child's
    // frame has been popped.
    if (frame.is_object) return &((*frame.node)[frame.token] = std::move(value));
    frame.token = std::to_string(frame.next_index++);
    frame.node->push_back(std::move(value));
    return &frame.node->back();
  }

  void note_end() {
    // With depth 1, a field of the first record is noted as "/0/port", the record as "/0" and the
    // whole list as "". Values nested inside a field have more frames open and are skipped.
    if (static_cast<int>(frames_.size()) <= record_depth_ + 1) ends_[pointer()] = offset();
  }

  bool scalar(json value) {
    place(std::move(value));
    note_end();
    return true;
  }

  bool open(json empty, bool is_object) {
    json* node = place(std::move(empty));
    Frame frame;
    frame.node = node;
    frame.is_object = is_object;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    // The frame must go before the end is noted: the parent's token then names the container that
    // just closed.
    frames_.pop_back();
    note_end();
    return true;
  }

  const char* begin_;
  const char** furthest_;
  int record_depth_;
  std::map<std::string, std::size_t>& ends_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string StrictText::position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string StrictText::position_of(const std::string& pointer) const {
  const auto it = ends_.find(pointer);
  // A pointer that was not noted falls back to the end of the text.
  return position_at(text_, it == ends_.end() ? text_.size() : it->second);
}

zub::Result<StrictText> StrictText::parse(std::string_view text, int record_depth) {
  StrictText out;
  // The text is copied first because the iterators point into this copy, and position_of needs it
  // after the caller's view may be gone.
  out.text_ = std::string(text);
  const char* begin = out.text_.data();
  const char* furthest = begin;
  StrictHandler handler(begin, &furthest, record_depth, out.ends_);
  CountingIterator first(begin, &furthest);
  CountingIterator last(begin + out.text_.size(), nullptr);
  // The final true makes the parser refuse anything but whitespace after the document.
  const bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json, true);
  if (!ok) return zub::Err(handler.error + position_at(out.text_, handler.error_offset));
  out.value_ = std::move(handler.root);
  return out;
}

zub::Result<std::vector<RecordValues>> read_record_list_text(std::string_view text,
                                                             const RecordShape& shape) {
  // Depth 1, because the records sit inside the outer array.
  auto parsed = StrictText::parse(text, 1);
  if (!parsed) return std::move(parsed).take_error();
  const json& doc = parsed->value();
  if (!doc.is_array()) {
    return zub::Err(invalid_type(doc, "a sequence") + parsed->position_of(""));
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
  // Depth 0 makes the root object the record, and the empty pointer passed below matches the name
  // its end was noted under.
  auto parsed = StrictText::parse(text, 0);
  if (!parsed) return std::move(parsed).take_error();
  ReadError error;
  auto record = read_record(parsed->value(), shape, "", &error);
  if (!record) return zub::Err(error.message + parsed->position_of(error.pointer));
  return record;
}

}  // namespace zub::connections
