// The fixed configuration the console hands to its window shell: identity,
// the one window, what the page may call, the default window icon and the
// embedded front end. Constant data: nothing is read at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/webui/context/embedded_assets.h"

namespace zub::webui {

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string bundle_identifier;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // an asset of the application, not an external address
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;  // created hidden; the set-up step shows it
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  // Files dropped on the window are taken by the shell (and refused), never
  // handed to the page.
  bool shell_handles_file_drop = true;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, row after row
};

struct ApplicationContext {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  WindowIcon default_window_icon;
  std::vector<std::string> bundle_icons;
  // The page's event permissions: the window labels allowed to listen to and
  // unlisten from native events (besides calling the console's commands).
  std::vector<std::string> event_listener_windows;
  // No content security policy is configured.
  std::optional<std::string> content_security_policy;
  std::string frontend_dist;
  std::string dev_url;
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> script_hashes;

  const WindowConfig* window(std::string_view label) const;
};

// The custom scheme the page is served from; the page's origin is
// "zub://app".
inline constexpr std::string_view kAppScheme = "zub";
inline constexpr std::string_view kAppOrigin = "zub://app";

ApplicationContext build_application_context();

}  // namespace zub::webui
