/*
 * Checks the navigation rules with literal addresses. One table pairs each address with its
 * verdict, and a second test shows that an address without the external verdict makes the opener
 * return false before a process is started.
 */
#include "console/shell/navigation.h"

#include <gtest/gtest.h>

namespace zub::shell {
namespace {

TEST(Navigation, OnlyTheAppSchemeStaysInTheWindow) {
  struct Case {
    const char* uri;
    NavigationVerdict want;
  } cases[] = {
      {"zub://app/index.html", NavigationVerdict::kAllow},
      {"zub://app/", NavigationVerdict::kAllow},
      {"zub://evil/index.html", NavigationVerdict::kRefuse},
      {"https://example.org/docs", NavigationVerdict::kOpenExternal},
      {"HTTP://example.org", NavigationVerdict::kOpenExternal},
      {"http://", NavigationVerdict::kRefuse},
      {"https://example.org/a b", NavigationVerdict::kRefuse},
      {"https://example.org/\n", NavigationVerdict::kRefuse},
      {"file:///etc/passwd", NavigationVerdict::kRefuse},
      {"javascript:alert(1)", NavigationVerdict::kRefuse},
      {"data:text/html,hi", NavigationVerdict::kRefuse},
      {"about:blank", NavigationVerdict::kRefuse},
      {"mailto:a@b.c", NavigationVerdict::kRefuse},
      {"-https://x", NavigationVerdict::kRefuse},
      {"", NavigationVerdict::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.uri), c.want) << c.uri;
}

TEST(Navigation, OnlyWebLinksReachTheBrowser) {
  EXPECT_FALSE(open_in_system_browser("file:///etc/passwd"));
  EXPECT_FALSE(open_in_system_browser("--help"));
}

}  // namespace
}  // namespace zub::shell
