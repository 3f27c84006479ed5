/*
 * Lists record names in layers: readNames filters the directory, listDir sorts its result, and
 * osReadPlanIDs applies that to the store's plans directory and drops the error.
 */
#include "quorix/internal/updater/io.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "quorix/internal/updater/error.h"

namespace quorix::updater {

Result<std::vector<std::string>> readNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>();
    return osError("open", dir, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    // A file named just ".pb" passes and yields an empty name.
    if (name.size() >= 3 && name.substr(name.size() - 3) == ".pb") {
      names.emplace_back(name.substr(0, name.size() - 3));
    }
    errno = 0;
  }
  // Saved first because closedir may change errno.
  const int list_errno = errno;
  ::closedir(d);
  if (list_errno != 0) return osError("read", dir, list_errno);
  return names;
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  auto names = readNames(dir);
  if (names.ok()) std::sort(names->begin(), names->end());
  return names;
}

std::vector<std::string> osReadPlanIDs(const StoreTriple& triple) {
  auto names = listDir(Store(triple).plansDir());
  if (!names.ok()) return {};
  return std::move(*names);
}

}  // namespace quorix::updater
