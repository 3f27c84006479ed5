// What the window's own scheme answers for a request: an embedded asset,
// decompressed, with its content type, or 404.
#pragma once

#include <string>
#include <string_view>

namespace zub::shell {

struct SchemeResponse {
  int status = 404;
  std::string reason = "Not Found";
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// The page's own URL ("zub://app/index.html").
std::string app_url(std::string_view asset_path);

// Answers a request for `uri` ("zub://app/<path>[?query][#fragment]"). Only
// the app host is served; "/" is the page.
SchemeResponse resolve_scheme_request(std::string_view uri);

}  // namespace zub::shell
