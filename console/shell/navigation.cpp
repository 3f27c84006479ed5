#include "console/shell/navigation.h"

#include <glib.h>
#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>

#include "console/webui/context/application_context.h"

extern char** environ;

namespace zub::shell {

namespace {

// Lower-cased scheme of `uri`, or "" when it has none.
std::string scheme_of(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return {};
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

bool has_control_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

NavigationVerdict classify_navigation(std::string_view uri) {
  const std::string origin = std::string(webui::kAppOrigin) + "/";
  if (uri.substr(0, origin.size()) == origin) return NavigationVerdict::kAllow;
  const std::string scheme = scheme_of(uri);
  if ((scheme == "http" || scheme == "https") && uri.size() > scheme.size() + 3 &&
      uri.substr(scheme.size(), 3) == "://" && !has_control_or_space(uri)) {
    return NavigationVerdict::kOpenExternal;
  }
  return NavigationVerdict::kRefuse;
}

bool open_in_system_browser(const std::string& url) {
  if (classify_navigation(url) != NavigationVerdict::kOpenExternal) return false;
  // The URL is one argument after "--"-free argv: it starts with http(s)://,
  // so it cannot be read as an option.
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (we ignore SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // GLib reaps the child when it ends, so no zombie stays behind.
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return true;
}

}  // namespace zub::shell
