/*
 * Holds the text and environment rules behind connecting: trimming, the home lookup, splitting
 * destinations, comparing versions and the transport rule. Destinations, hosts and versions go
 * through trim_unicode before they are judged. The version checks build on each other:
 * reject_newer_server asks compare_versions, which parses both sides with parse_release_version.
 * Nothing is cached, so the environment is read again on every call.
 */
#include "console/helpers.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "console/messages.h"
#include "console/utf8.h"

namespace zub::console {

// The long range stops at U+200A, so the zero-width space U+200B counts as text.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = utf8_decode(text, begin);
    // A zero length would never move begin forward, so it has to end the loop.
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = utf8_previous(text, end);
    auto [cp, len] = utf8_decode(text, start);
    // The code point decoded at start must finish exactly at end; otherwise the cut would drop
    // bytes that do not belong to it.
    if (len == 0 || start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool test_automation() {
  const char* automation = std::getenv("ZUB_TEST_AUTOMATION");
  return automation != nullptr && std::string_view(automation) == "1";
}

std::filesystem::path zub_home() {
  if (const char* env = std::getenv("ZUB_HOME"); env != nullptr) return std::filesystem::path(env);
  const char* home = std::getenv("HOME");
  std::string home_dir = home != nullptr ? home : "";
  if (home_dir.empty()) {
    // Fall back to the password database, as the platform's home lookup does.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives a return of 0 with found still null, so both are checked.
    // pw_dir points into buf and is copied while buf is alive.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home_dir = found->pw_dir;
    }
  }
  if (home_dir.empty()) return std::filesystem::path(".zub");
  return std::filesystem::path(home_dir) / ".zub";
}

std::string ssh_destination(std::string_view user, std::string_view host) {
  const std::string_view u = trim_unicode(user);
  const std::string_view h = trim_unicode(host);
  // Only the user may be missing: "alice" with an empty host still gives "alice@".
  if (!u.empty() && h.find('@') == std::string_view::npos) {
    std::string out(u);
    out += '@';
    out += h;
    return out;
  }
  return std::string(h);
}

namespace {

// "+"? digit+ with a value of at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so value never exceeds 65535 * 10 + 9 = 655359 and a long run of
    // digits cannot overflow 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint64_t> parse_u64_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond 64 bits through ec: 18446744073709551615 passes, one more is
  // refused.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

DialTarget ssh_dial_target(std::string_view destination) {
  const std::string_view trimmed = trim_unicode(destination);
  const std::size_t colon = trimmed.rfind(':');
  // A colon at either end leaves no host or no port, so ":22" and "box:" stay whole.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == trimmed.size()) {
    return {std::string(trimmed), std::nullopt};
  }
  if (auto port = parse_port(trimmed.substr(colon + 1))) {
    return {std::string(trimmed.substr(0, colon)), port};
  }
  return {std::string(trimmed), std::nullopt};
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::string_view rest = trim_unicode(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Suffixes do not take part in the order: "1.2.3-rc1" and "1.2.3" both parse to 1, 2, 3.
  if (std::size_t cut = rest.find_first_of("-+"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto value = parse_u64_digits(last ? rest : rest.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

zub::Result<std::strong_ordering> compare_versions(std::string_view first,
                                                   std::string_view second) {
  auto a = parse_release_version(first);
  auto b = parse_release_version(second);
  if (a && b) return *a <=> *b;
  // Texts that are not release versions can still match, so two equal development builds compare
  // as equal.
  if (trim_unicode(first) == trim_unicode(second)) return std::strong_ordering::equal;
  return zub::Err(messages::version_compare_failed(first, second));
}

zub::Status reject_newer_server(std::string_view server_version) {
  auto order = compare_versions(kConsoleVersion, server_version);
  // A version that cannot be compared refuses the server as well, with the comparison's own
  // message.
  if (!order.ok()) return std::move(order).take_error();
  if (*order == std::strong_ordering::less) {
    return zub::Err(messages::console_older_than_server(kConsoleVersion, server_version));
  }
  return {};
}

zub::Status validate_remote_transport(std::string_view kind, std::string_view host, bool tls) {
  if (kind == "remote" && !tls) {
    const std::string_view h = trim_unicode(host);
    if (h == "127.0.0.1" || h == "localhost" || h == "::1") return {};
    return zub::Err(std::string(messages::kRemoteNeedsTls));
  }
  return {};
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z is shifted, so the bytes of multi-byte characters compare exactly and the locale
    // plays no part.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace zub::console
