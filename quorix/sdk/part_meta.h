// The download side file "<destination>.part.meta": which mirror the bytes
// in "<destination>.part" came from, for which artifact, and which ranges of
// a parallel download are finished. One compact JSON object, no line break:
//   {"url":"…","size":N,"sha256":"…","done":[[start,end],…]}
// with "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorix::sdk::internal {

struct PartMeta {
  std::string url;
  int64_t size = 0;
  std::string sha256;
  std::vector<std::pair<int64_t, int64_t>> done;  // inclusive, in finishing order
};

std::string EncodePartMeta(const PartMeta& meta);
// nullopt for anything that is not such an object (unknown keys are ignored).
std::optional<PartMeta> DecodePartMeta(const std::string& text);

// A missing, unreadable or undecodable file counts as no side file.
std::optional<PartMeta> loadPartMeta(const std::string& path);
// Truncates and writes in place with mode 0644; failures are ignored (the
// side file only saves work, a bad one is disregarded on the next run).
void writePartMeta(const std::string& path, const PartMeta& meta);

}  // namespace quorix::sdk::internal
