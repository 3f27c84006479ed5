/*
 * Works out directories from the process's own link under /proc and from environment variables.
 * The resource directory is derived from the executable's path, and a failed link read passes up
 * unchanged as the error. The AppHandle methods only forward to the free functions.
 */
#include "console/app_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/event_sink.h"

namespace zub::console {

namespace fs = std::filesystem;

namespace {

// A variable that is set to an absolute path; relative values are ignored,
// as the XDG rules ask.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset too, because its first character is the terminator.
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

zub::Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return zub::Err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return self;
}

zub::Result<fs::path> default_resource_dir() {
  auto self = executable_path();
  if (!self.ok()) return std::move(self).take_error();
  // For /opt/zub/console this gives /opt/zub.
  return self->parent_path();
}

zub::Result<fs::path> default_app_data_dir() {
  fs::path base;
  if (const char* data = absolute_env("XDG_DATA_HOME"); data != nullptr) {
    base = data;
  } else if (const char* home = absolute_env("HOME"); home != nullptr) {
    base = fs::path(home) / ".local/share";
  } else {
    return zub::Err("unable to find the user's home directory");
  }
  return base / kBundleIdentifier;
}

fs::path user_config_dir() {
  if (const char* config = absolute_env("XDG_CONFIG_HOME"); config != nullptr) return config;
  if (const char* home = absolute_env("HOME"); home != nullptr) return fs::path(home) / ".config";
  // Unlike default_app_data_dir, this has no error to return, so it ends in a relative path.
  return ".";
}

zub::Result<fs::path> AppHandle::resource_dir() { return default_resource_dir(); }

zub::Result<fs::path> AppHandle::app_data_dir() { return default_app_data_dir(); }

}  // namespace zub::console
