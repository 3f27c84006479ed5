#include "console/auth_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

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

bool is_quote(char c) { return c == '"' || c == '\''; }

// A quote as a text writes it: the quote character after `escapes`
// backslashes ("\"" inside a quoted status text has one).
struct QuoteMark {
  char quote;
  std::size_t escapes;
  std::size_t size() const { return escapes + 1; }
};

// The quote mark at `pos`: any run of backslashes followed by a quote.
std::optional<QuoteMark> quote_mark_at(std::string_view m, std::size_t pos) {
  std::size_t end = pos;
  while (end < m.size() && m[end] == '\\') ++end;
  if (end >= m.size() || !is_quote(m[end])) return std::nullopt;
  return QuoteMark{m[end], end - pos};
}

// How deeply quoted a quote mark is: each level of quoting doubles the
// backslashes of the level inside it and adds one before a quote, so an odd
// run ends in an escaped quote (one level deeper) and an even run is
// literal backslashes before a quote of this level.
int quote_level(std::size_t escapes) {
  int level = 0;
  while (escapes % 2 == 1) {
    escapes = (escapes - 1) / 2;
    ++level;
  }
  return level;
}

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

// Past the backslashes at `pos`, or `pos + 1` when there are none: a run is
// stepped over whole, so that long runs cost one pass.
std::size_t step(std::string_view m, std::size_t pos) {
  if (m[pos] != '\\') return pos + 1;
  while (pos < m.size() && m[pos] == '\\') ++pos;
  return pos;
}

// Byte length of the white space character at `pos` (any Unicode blank, tab
// and line breaks included), 0 when there is none.
std::size_t blank_at(std::string_view m, std::size_t pos) {
  const auto [cp, len] = utf8_decode(m, pos);
  return len != 0 && cp != kInvalidCodePoint && is_unicode_space(cp) ? len : 0;
}

std::size_t skip_blanks(std::string_view m, std::size_t pos) {
  while (const std::size_t len = blank_at(m, pos)) pos += len;
  return pos;
}

// End of a value that no quote opened: white space, a comma, a closing
// brace or a quote mark (escaped or not) ends it.
std::size_t bare_value_end(std::string_view m, std::size_t begin) {
  std::size_t end = begin;
  while (end < m.size() && m[end] != ',' && m[end] != '}' && !quote_mark_at(m, end) &&
         blank_at(m, end) == 0) {
    end = step(m, end);
  }
  return end;
}

// End of a value that `open` opened: the same quote at the same level, or
// the same quote at an outer level, which closes the text around the value.
std::size_t quoted_value_end(std::string_view m, std::size_t begin, const QuoteMark& open) {
  const int level = quote_level(open.escapes);
  std::size_t end = begin;
  while (end < m.size()) {
    const auto mark = quote_mark_at(m, end);
    if (!mark) {
      end = step(m, end);
      continue;
    }
    const int mark_level = quote_level(mark->escapes);
    if (mark->quote == open.quote && mark_level <= level) {
      // The backslashes before the quote's own escapes are the value's.
      return end + mark->escapes - ((std::size_t{1} << mark_level) - 1);
    }
    end += mark->size();
  }
  return end;
}

std::optional<ValueSpan> match_key(std::string_view m, std::string_view lower, std::size_t pos,
                                   std::string_view key) {
  if (lower.compare(pos, key.size(), key) != 0) return std::nullopt;
  // Only white space and quote marks (as in "password": or \"password\":)
  // may stand between the key and its separator. Stopping at the first
  // other character keeps the walk linear: searching the rest of the text
  // for a separator would cost its length at every key name.
  std::size_t sep = pos + key.size();
  while (sep < m.size() && m[sep] != ':' && m[sep] != '=') {
    if (const auto mark = quote_mark_at(m, sep)) {
      sep += mark->size();
    } else if (const std::size_t blank = blank_at(m, sep)) {
      sep += blank;
    } else {
      return std::nullopt;
    }
  }
  if (sep >= m.size()) return std::nullopt;
  // The same white space may stand before the value.
  std::size_t begin = skip_blanks(m, sep + 1);
  if (begin >= m.size()) return std::nullopt;
  std::size_t end = 0;
  if (const auto open = quote_mark_at(m, begin)) {
    begin += open->size();
    end = quoted_value_end(m, begin, *open);
  } else {
    end = bare_value_end(m, begin);
  }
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

// Opens the log for appending, or -1. The console often runs with the
// user's full rights, so it never writes through a link planted in its
// folder, nor into anything but a regular file of its own (a FIFO would
// also block the caller; O_NONBLOCK keeps the open from waiting for one).
int open_log(const std::filesystem::path& file) {
  const int fd =
      ::open(file.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string auth_log_part(std::string_view text) {
  if (text.size() <= kAuthLogPartLimit) return std::string(text);
  std::size_t keep = kAuthLogPartLimit;
  // Cut between characters: step back over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + " …[" + std::to_string(text.size() - keep) +
         " bytes cut]";
}

void auth_log_to(const std::filesystem::path& file, std::string_view message) {
  make_private_dirs(file.parent_path());
  // The log holds account names and sign-in outcomes: readable by its owner only.
  const int fd = open_log(file);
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
