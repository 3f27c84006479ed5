/*
 * Converts a PartMeta to one line of JSON and back, and keeps it in a side file. EncodePartMeta
 * builds the text by hand, which fixes key order and escaping; DecodePartMeta reads it with
 * nlohmann::json. loadPartMeta answers nullopt for a file it cannot use and writePartMeta reports
 * no failure, so callers must be able to go on without the stored state.
 */
#include "quorix/sdk/part_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quorix/internal/errs/text.h"

namespace quorix::sdk::internal {

namespace {

// A JSON string as the side file has always held it: HTML-sensitive
// characters, control characters and the two line separators escaped,
// invalid UTF-8 replaced by U+FFFD.
std::string JsonString(const std::string& raw) {
  const std::string s = ValidUtf8(raw);
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; skipping two bytes here plus the
      // loop's own step passes all three.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string EncodePartMeta(const PartMeta& m) {
  std::string out = "{\"url\":" + JsonString(m.url) + ",\"size\":" + std::to_string(m.size) +
                    ",\"sha256\":" + JsonString(m.sha256);
  // The key is left out when there are no pairs; with one, the text ends in ,"done":[[0,4]]}.
  if (!m.done.empty()) {
    out += ",\"done\":[";
    for (size_t i = 0; i < m.done.size(); ++i) {
      if (i) out += ",";
      out += "[" + std::to_string(m.done[i].first) + "," + std::to_string(m.done[i].second) + "]";
    }
    out += "]";
  }
  return out + "}";
}

std::optional<PartMeta> DecodePartMeta(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PartMeta m;
  // An absent or null key leaves the field at its default and counts as success; a value of
  // another type fails the entire decode.
  auto str = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!str("url", &m.url) || !str("sha256", &m.sha256)) return std::nullopt;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // 10.0 is refused as well, since the parser stores it as a floating-point number.
    if (!it->is_number_integer()) return std::nullopt;
    m.size = it->get<int64_t>();
  }
  if (auto it = j.find("done"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
          !pair[1].is_number_integer()) {
        return std::nullopt;
      }
      // Pairs are taken as read: their order, overlap and fit within size are not checked here.
      m.done.emplace_back(pair[0].get<int64_t>(), pair[1].get<int64_t>());
    }
  }
  return m;
}

std::optional<PartMeta> loadPartMeta(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file leaves the text empty, which the parser rejects, so it ends as nullopt like a
  // missing one.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return DecodePartMeta(text.str());
}

void writePartMeta(const std::string& path, const PartMeta& meta) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = EncodePartMeta(meta);
  // Goes on after a partial write and retries when a signal interrupts. If it stops early, the
  // file holds a prefix without the closing brace, which DecodePartMeta refuses.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace quorix::sdk::internal
