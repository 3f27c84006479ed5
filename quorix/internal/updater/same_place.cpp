/*
 * Decides whether two paths name one place by comparing device and inode when both can be stat'ed,
 * and resolved text when neither can.
 */
#include "quorix/internal/updater/same_place.h"

#include <sys/stat.h>

#include <filesystem>

namespace quorix::updater {
namespace {

std::string Resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(path, ec).lexically_normal();
  if (ec) return std::filesystem::path(path).lexically_normal().string();
  // A trailing "/" survives normalising as an empty last name; dropping it makes "/a/b/" equal
  // "/a/b", while "/" stays "/".
  if (!out.empty() && out.filename().empty()) out = out.parent_path();
  return out.string();
}

}  // namespace

bool samePlace(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa {};
  struct stat sb {};
  const bool a_exists = ::stat(a.c_str(), &sa) == 0;
  const bool b_exists = ::stat(b.c_str(), &sb) == 0;
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists != b_exists) return false;
  return a == b || Resolved(a) == Resolved(b);
}

}  // namespace quorix::updater
