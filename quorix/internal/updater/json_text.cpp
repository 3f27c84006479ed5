/*
 * Produces the JSON text and timestamps the apply writes, and looks up keys when such JSON is read
 * back; the functions share no state.
 */
#include "quorix/internal/updater/json_text.h"

#include <strings.h>

#include <ctime>

namespace quorix::updater {

std::string jsonText(const OrderedJSON& value, int indent) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD, where the default handler would throw.
  const std::string raw = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // The three characters occur in the dump only inside strings.
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string rfc3339(const google::protobuf::Timestamp& time) {
  const std::time_t seconds = static_cast<std::time_t>(time.seconds());
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  if (time.nanos() > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", time.nanos());
    // A nonzero digit is certain here because nanos is above zero, so trimming stops before the
    // dot: 500000000 gives ".500000000", then ".5".
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

const nlohmann::json* findKey(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Lengths are compared first because strncasecmp stops after key.size() characters and would
    // accept a longer name that merely begins with the key.
    if (it.key().size() == key.size() &&
        ::strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      found = &it.value();
    }
  }
  return found;
}

}  // namespace quorix::updater
