/*
 * Assembles the shell's settings as one value from literals, a computed icon and the embedded
 * asset tables. Window lookups by label then run over the list that value holds. The assets stay a
 * view of the static tables, while the script hashes are copied into strings the context owns.
 */
#include "console/webui/context/application_context.h"

#include <cmath>

namespace zub::webui {

namespace {

// 32 x 32 RGBA: a cream rounded square with a dark ring, the page icon's
// colours.
WindowIcon make_window_icon() {
  constexpr int kSize = 32;
  WindowIcon icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  const double c = (kSize - 1) / 2.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Rounded square with a corner radius of 7.5 px.
      const double dx = std::max(std::abs(x - c) - (c - 7.5), 0.0);
      const double dy = std::max(std::abs(y - c) - (c - 7.5), 0.0);
      // dx and dy count only what lies more than 8 px from the centre. At x = 0 that is 15.5 - 8 =
      // 7.5, so a mid-edge pixel is painted, while the corner, at hypot(7.5, 7.5) = 10.6, stays
      // transparent.
      if (std::hypot(dx, dy) > 7.5) continue;
      const double r = std::hypot(x - c, y - c);
      const bool ring = std::abs(r - 10.2) < 1.0;
      std::uint8_t* px = &icon.rgba[(y * kSize + x) * 4];
      if (ring) {
        px[0] = 0x26, px[1] = 0x23, px[2] = 0x1C;
      } else {
        px[0] = 0xF1, px[1] = 0xED, px[2] = 0xE2;
      }
      px[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace

// Returns the first window with that label. The pointer leads into `windows`, so it is invalid
// once that vector reallocates or the context is gone.
const WindowConfig* ApplicationContext::window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

ApplicationContext build_application_context() {
  ApplicationContext ctx;
  ctx.identity = {"zub-console", "zub-console", "1.13.99", "com.vennor.zub.console"};
  ctx.package = {"zub-console", "1.13.99", "Zub", "Zub 管理客户端"};

  WindowConfig main;
  main.label = "main";
  main.title = "Zub Console";
  main.url = "index.html";
  main.width = 1280;
  main.height = 840;
  main.min_width = 960;
  main.min_height = 600;
  main.visible = false;
  ctx.windows.push_back(std::move(main));

  ctx.default_window_icon = make_window_icon();
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  // Has to match the label given to the window above.
  ctx.event_listener_windows = {"main"};
  ctx.frontend_dist = "../dist";
  ctx.dev_url = "http://127.0.0.1:59124";
  ctx.assets = embedded_assets();
  for (std::string_view h : csp_script_hashes()) ctx.script_hashes.emplace_back(h);
  return ctx;
}

}  // namespace zub::webui
