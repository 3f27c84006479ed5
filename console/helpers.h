// Small pure helpers that the connect flows share: the Zub home, SSH
// destinations, release versions and the transport rule for direct
// connections.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::console {

// The console's own version; the first operand of every version comparison.
inline constexpr std::string_view kConsoleVersion = "1.13.99";

// Removes Unicode white space (the White_Space property) from both ends of a
// UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Whole texts equal when ASCII letters are compared without regard to case
// (other characters byte for byte).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The test switch: ZUB_TEST_AUTOMATION is "1". Every test-only variable is
// read only under it, so a stray variable in a user's session changes nothing.
bool test_automation();

// $ZUB_HOME unchanged when set (even empty), else <home>/.zub, else ".zub".
std::filesystem::path zub_home();

// "user@host" from trimmed parts, or the trimmed host alone when the user is
// empty or the host already names one.
std::string ssh_destination(std::string_view user, std::string_view host);

struct DialTarget {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const DialTarget&) const = default;
};

// Splits "host:port" at the last colon when what follows reads as a port;
// otherwise the whole trimmed destination with no port.
DialTarget ssh_dial_target(std::string_view destination);

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// "v1.2.3-rc+meta" style texts; exactly three decimal parts.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// The first version against the second; fails with the comparison error when
// they cannot be compared.
zub::Result<std::strong_ordering> compare_versions(std::string_view first, std::string_view second);

// Refuses a server that is newer than this console.
zub::Status reject_newer_server(std::string_view server_version);

// A direct "remote" connection without TLS is only allowed to loopback.
zub::Status validate_remote_transport(std::string_view kind, std::string_view host, bool tls);

}  // namespace zub::console
