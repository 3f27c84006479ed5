/*
 * Works on path strings alone and never touches the disk, so symbolic links are not resolved.
 * Comparisons first bring both sides to one spelling with cleanPath, while joinPath only
 * concatenates.
 */
#include "quorix/internal/updater/relpath.h"

#include <vector>

namespace quorix::updater {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to cancel is kept in a relative path but dropped at the root:
      // "a/../../b" gives "../b", "/../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool sameRelpath(std::string_view a, std::string_view b) {
  // Empty input is rejected first because cleanPath would turn it into ".".
  return !a.empty() && !b.empty() && cleanPath(a) == cleanPath(b);
}

bool matchesPreserve(std::string_view relpath,
                     const google::protobuf::RepeatedPtrField<std::string>& preserve) {
  const std::string path = cleanPath(relpath);
  for (const std::string& entry : preserve) {
    const std::string root = cleanPath(entry);
    if (root == ".") continue;
    if (path == root) return true;
    // The slash check makes "data" cover "data/x" but not "database/x".
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

// A ".." in name stays as it is.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace quorix::updater
