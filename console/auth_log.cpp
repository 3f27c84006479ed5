#include "console/auth_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "console/helpers.h"
#include "console/utf8.h"

namespace zub::console {

namespace {

constexpr std::array<std::string_view, 10> kSecretKeys = {
    "access_token",     "refresh_token",     "twofactortoken",
    "two_factor_token", "twofactorremember", "masterpasswordhash",
    "passwordhash",     "password",          "totp",
    "session"};

constexpr std::string_view kRedacted = "[redacted]";

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_quote(char c) { return c == '"' || c == '\''; }

bool ends_value(char c) { return c == ' ' || is_quote(c) || c == ',' || c == '}'; }

// ASCII-only lower case: same length as the input, so positions line up.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Where the value of `key` at `pos` starts and ends, when it is a match.
struct ValueSpan {
  std::size_t begin;
  std::size_t end;
};

std::optional<ValueSpan> match_key(std::string_view m, std::string_view lower, std::size_t pos,
                                   std::string_view key) {
  if (lower.compare(pos, key.size(), key) != 0) return std::nullopt;
  const std::size_t after_key = pos + key.size();
  const std::size_t sep = m.find_first_of(":=", after_key);
  if (sep == std::string_view::npos) return std::nullopt;
  for (std::size_t i = after_key; i < sep;) {
    auto [cp, len] = utf8_decode(m, i);
    if (!(is_quote(m[i]) || (cp != kInvalidCodePoint && is_unicode_space(cp)))) {
      return std::nullopt;
    }
    i += len;
  }
  std::size_t begin = sep + 1;
  while (begin < m.size() && is_ascii_space(m[begin])) ++begin;
  if (begin >= m.size()) return std::nullopt;
  if (is_quote(m[begin])) ++begin;
  std::size_t end = begin;
  while (end < m.size() && !ends_value(m[end])) ++end;
  if (end == begin) return std::nullopt;
  return ValueSpan{begin, end};
}

}  // namespace

std::string redact_secrets(std::string_view m) {
  const std::string lower = ascii_lower(m);
  std::string out;
  out.reserve(m.size());
  std::size_t pos = 0;
  while (pos < m.size()) {
    std::optional<ValueSpan> match;
    for (std::string_view key : kSecretKeys) {
      match = match_key(m, lower, pos, key);
      if (match) break;
    }
    if (match) {
      out.append(m.substr(pos, match->begin - pos));
      out.append(kRedacted);
      pos = match->end;
      continue;
    }
    const std::size_t len = std::max<std::size_t>(1, utf8_decode(m, pos).second);
    out.append(m.substr(pos, len));
    pos += len;
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[32];
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = utf8_decode(text, pos);
    if (cp == kInvalidCodePoint) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[pos]));
      out += buf;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::string auth_log_timestamp(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string auth_log_line(std::string_view message, std::int64_t unix_seconds, pid_t pid) {
  std::string line = auth_log_timestamp(unix_seconds);
  line += " pid=";
  line += std::to_string(pid);
  line += " console ";
  line += escape_control_chars(redact_secrets(message));
  line += '\n';
  return line;
}

namespace {

// Creates `dir` and its missing ancestors as private directories (0700).
void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  make_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

void auth_log_to(const std::filesystem::path& file, std::string_view message) {
  make_private_dirs(file.parent_path());
  // The log holds account names and sign-in outcomes: readable by its owner only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string line = auth_log_line(message, now, ::getpid());
  // One write on an O_APPEND file keeps concurrent lines whole.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void auth_log(std::string_view message) { auth_log_to(zub_home() / "logs" / "auth.log", message); }

}  // namespace zub::console
