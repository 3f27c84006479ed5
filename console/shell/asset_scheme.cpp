/*
 * Turns an app URL into an embedded asset: the origin must match, the query and fragment are cut
 * off, and the remaining path is looked up as it stands.
 */
#include "console/shell/asset_scheme.h"

#include "console/webui/context/application_context.h"
#include "console/webui/context/embedded_assets.h"

namespace zub::shell {

std::string app_url(std::string_view asset_path) {
  std::string url(webui::kAppOrigin);
  if (asset_path.empty() || asset_path.front() != '/') url += '/';
  url += asset_path;
  return url;
}

SchemeResponse resolve_scheme_request(std::string_view uri) {
  SchemeResponse not_found;
  not_found.body = "Not Found";
  const std::string origin = std::string(webui::kAppOrigin) + "/";
  if (uri.substr(0, origin.size()) != origin) return not_found;
  // Starts one character early to keep the slash that asset paths begin with.
  std::string_view path = uri.substr(origin.size() - 1);
  if (std::size_t end = path.find_first_of("?#"); end != std::string_view::npos) {
    path = path.substr(0, end);
  }
  if (path == "/") path = "/index.html";
  const webui::EmbeddedAsset* asset = webui::find_asset(path);
  if (asset == nullptr) return not_found;
  auto bytes = webui::decompress_asset(*asset);
  if (!bytes.ok()) {
    return SchemeResponse{500, "Internal Server Error", "text/plain; charset=utf-8", bytes.error()};
  }
  return SchemeResponse{200, "OK", std::string(asset->content_type), std::move(bytes).value()};
}

}  // namespace zub::shell
