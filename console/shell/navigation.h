// The web view stays on the app's own scheme. Web links go to the system
// browser; every other destination is refused.
#pragma once

#include <string>
#include <string_view>

namespace zub::shell {

enum class NavigationVerdict {
  kAllow,         // the app's own page or assets
  kOpenExternal,  // an http(s) link: the system browser opens it
  kRefuse,
};

NavigationVerdict classify_navigation(std::string_view uri);

// Opens an http(s) URL with xdg-open. The child is started with posix_spawn
// and reaped; any other URL is refused. Returns false when nothing started.
bool open_in_system_browser(const std::string& url);

}  // namespace zub::shell
