#include "console/strict_json/member_edit.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace zub::strict_json {

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the ends of the tokens of a JSON text; every step answers kNone
// where the text does not go on as JSON would.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  bool at(std::size_t i, char c) const { return i < text_.size() && text_[i] == c; }

  std::size_t skip_blanks(std::size_t i) const {
    while (i < text_.size() && is_blank(text_[i])) ++i;
    return i;
  }

  // The end of the string whose opening quote is at `i`.
  std::size_t string_end(std::size_t i) const {
    if (!at(i, '"')) return kNone;
    for (++i; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return kNone;
  }

  // The end of the value that starts at `i`.
  std::size_t value_end(std::size_t i) const {
    if (i >= text_.size()) return kNone;
    if (text_[i] == '"') return string_end(i);
    if (text_[i] == '{' || text_[i] == '[') {
      std::size_t depth = 0;
      while (i < text_.size()) {
        const char c = text_[i];
        if (c == '"') {
          i = string_end(i);
          if (i == kNone) return kNone;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
      }
      return kNone;
    }
    const std::size_t start = i;
    while (i < text_.size() && !is_blank(text_[i]) && text_[i] != ',' && text_[i] != '}' &&
           text_[i] != ']') {
      ++i;
    }
    return i == start ? kNone : i;
  }

 private:
  std::string_view text_;
};

// One member as it stands in the text: where its key starts (after the
// blanks that lead it), where the key ends, and where its value starts and
// ends.
struct Member {
  std::size_t lead = 0;
  std::size_t key = 0;
  std::size_t key_end = 0;
  std::size_t value = 0;
  std::size_t value_end = 0;
};

std::optional<std::string> decoded_key(std::string_view token) {
  const auto key = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  if (!key.is_string()) return std::nullopt;
  return key.get<std::string>();
}

}  // namespace

zub::Result<std::string> with_member(std::string_view text, std::string_view key,
                                     std::string_view value_json) {
  const auto malformed = [] { return zub::Err("not a JSON object"); };
  const Tokens tokens(text);
  std::size_t i = tokens.skip_blanks(text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
  if (!tokens.at(i, '{')) return malformed();
  ++i;
  std::optional<Member> found;
  std::optional<Member> last;
  for (;;) {
    Member m;
    m.lead = i;
    i = tokens.skip_blanks(i);
    if (tokens.at(i, '}') && !last) break;
    m.key = i;
    m.key_end = tokens.string_end(i);
    if (m.key_end == kNone) return malformed();
    const auto name = decoded_key(text.substr(m.key, m.key_end - m.key));
    if (!name) return malformed();
    i = tokens.skip_blanks(m.key_end);
    if (!tokens.at(i, ':')) return malformed();
    m.value = tokens.skip_blanks(i + 1);
    m.value_end = tokens.value_end(m.value);
    if (m.value_end == kNone) return malformed();
    if (*name == key) found = m;
    last = m;
    i = tokens.skip_blanks(m.value_end);
    if (tokens.at(i, '}')) break;
    if (!tokens.at(i, ',')) return malformed();
    ++i;
  }
  const std::size_t close = i;

  std::string out(text);
  if (found) {
    out.replace(found->value, found->value_end - found->value, value_json);
    return out;
  }
  const std::string quoted_key = nlohmann::json(std::string(key)).dump();
  if (!last) {
    out.insert(close, quoted_key + ": " + std::string(value_json));
    return out;
  }
  // Laid out as the last member: the same blanks before the key, the same
  // colon and blanks before the value.
  const std::string lead(text.substr(last->lead, last->key - last->lead));
  const std::string colon(text.substr(last->key_end, last->value - last->key_end));
  out.insert(last->value_end, "," + lead + quoted_key + colon + std::string(value_json));
  return out;
}

}  // namespace zub::strict_json
