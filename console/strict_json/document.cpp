/*
 * Parses a JSON text in one pass of the library's SAX parser and adds checks of its own along the
 * way. Document::parse copies the text and feeds it through CountingIterator to StrictHandler;
 * both share one mark of how far the text was read, from which come the offsets of value ends and
 * of the handler's own refusals. The handler keeps a stack of open containers, fills the
 * document's ends and repeated keys as it goes, and stops the parse by setting its error and
 * returning false.
 */
#include "console/strict_json/document.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace zub::strict_json {

using nlohmann::json;

namespace {

// An input iterator over the text that remembers how far the parser read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies carry the same `furthest` pointer, so the mark moves whichever copy the parser
  // advances.
  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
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

// Builds the document, refuses nesting past the bound before it builds any
// of it, notes every repeated key (refusing those in records) and where each
// value down to the record fields ended.
class StrictHandler {
 public:
  StrictHandler(const char* begin, const char** furthest, int record_depth,
                std::map<std::string, std::size_t>& ends, Document::RepeatedKeys& repeated)
      : begin_(begin),
        furthest_(furthest),
        record_depth_(record_depth),
        ends_(ends),
        repeated_(repeated) {}

  json root;
  std::string error;
  std::string parser_text;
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
    // A key arrives only inside an open object, so the stack is not empty. Its token must be set
    // before the value comes, as place() stores under it.
    Frame& frame = frames_.back();
    frame.token = k;
    if (!frame.keys.insert(k).second) {
      // The top frame is a record when record_depth_ containers lie around it: with depth 1, the
      // list and the record make two frames, and 2 - 1 = 1. Depth -1 never matches, so repeats are
      // then only noted.
      if (static_cast<int>(frames_.size()) - 1 == record_depth_) {
        error = "duplicate field `" + k + "`";
        error_offset = offset();
        return false;
      }
      repeated_.emplace(frame.node->get_ptr<const json::object_t*>(), k);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    parser_text = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <text>"
    const auto at = parser_text.find(": ");
    error = at == std::string::npos ? parser_text : parser_text.substr(at + 2);
    // The parser counts positions from 1; the test for 0 keeps the unsigned subtraction from
    // wrapping.
    error_offset = position == 0 ? 0 : position - 1;
    return false;
  }

 private:
  // One open container. `node` points into the parent and stays valid because the parent gets no
  // new element until this frame is popped. `token` is the key or index of the value being read,
  // and `keys` serves to spot repeats.
  struct Frame {
    json* node = nullptr;
    bool is_object = false;
    std::size_t next_index = 0;
    std::string token;
    std::set<std::string> keys;
  };

  std::size_t offset() const { return static_cast<std::size_t>(*furthest_ - begin_); }

  std::string pointer() const {
    std::string out;
    for (const Frame& f : frames_) out += "/" + Document::pointer_token(f.token);
    return out;
  }

  // Places a new value in the current container and returns it.
  json* place(json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& frame = frames_.back();
    if (frame.is_object) return &((*frame.node)[frame.token] = std::move(value));
    frame.token = std::to_string(frame.next_index++);
    frame.node->push_back(std::move(value));
    return &frame.node->back();
  }

  void note_end() {
    // With depth 1 this keeps the ends of record fields (two frames open), records (one) and the
    // list (none). With depth -1 only the top-level end is kept, under the empty pointer.
    if (static_cast<int>(frames_.size()) <= record_depth_ + 1) ends_[pointer()] = offset();
  }

  bool scalar(json value) {
    place(std::move(value));
    note_end();
    return true;
  }

  bool open(json empty, bool is_object) {
    // Tested before the new container is placed: with 512 open, the 513th is refused.
    if (frames_.size() >= kMaxNesting) {
      error = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
      error_offset = offset();
      return false;
    }
    json* node = place(std::move(empty));
    Frame frame;
    frame.node = node;
    frame.is_object = is_object;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    // Popping comes first, so that pointer() ends in the parent's token, which names the container
    // just closed.
    frames_.pop_back();
    note_end();
    return true;
  }

  const char* begin_;
  const char** furthest_;
  int record_depth_;
  std::map<std::string, std::size_t>& ends_;
  Document::RepeatedKeys& repeated_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string Document::pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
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

std::string Document::position_at(std::string_view text, std::size_t offset) {
  // An offset past the end counts as the end. The column is the number of bytes before the offset
  // on its line: offset 14 with the last line break at 1 gives 14 - 1 - 1 = 12.
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool Document::repeated(const json& object, std::string_view key) const {
  const auto* storage = object.get_ptr<const json::object_t*>();
  return storage != nullptr && repeated_.count({storage, std::string(key)}) != 0;
}

std::string Document::position_of(const std::string& pointer) const {
  const auto it = ends_.find(pointer);
  return position_at(text_, it == ends_.end() ? text_.size() : it->second);
}

zub::Result<Document> Document::parse(std::string_view text, ParseOptions options,
                                      ParseError* error) {
  Document out;
  // The copy lets position_of() work after the caller's text is gone. It comes first because the
  // iterators and the mark point into it.
  out.text_ = std::string(text);
  const char* begin = out.text_.data();
  const char* furthest = begin;
  StrictHandler handler(begin, &furthest, options.record_depth, out.ends_, out.repeated_);
  CountingIterator first(begin, &furthest);
  CountingIterator last(begin + out.text_.size(), nullptr);
  bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json, true);
  // The parser ends the text at a NUL after the value and refuses one
  // anywhere else, so a NUL left in a parsed text trails the value.
  if (const std::size_t nul = out.text_.find('\0'); ok && nul != std::string::npos) {
    handler.error = "syntax error while parsing value - unexpected NUL byte; expected end of input";
    handler.error_offset = nul;
    ok = false;
  }
  if (!ok) {
    // parser_text is empty when this reader itself refused the text; both forms then carry the
    // same message.
    std::string message = handler.error + position_at(out.text_, handler.error_offset);
    if (error != nullptr) {
      *error = ParseError{message, handler.parser_text.empty() ? message : handler.parser_text};
    }
    return zub::Err(std::move(message));
  }
  // The move leaves each object's storage at its address, which the entries in repeated_ rely on.
  out.value_ = std::move(handler.root);
  return out;
}

}  // namespace zub::strict_json
