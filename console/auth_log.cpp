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

// Secret key names, tried in this order at every position. Their '_' are no
// part of the name: keys match with the separators '_' and '-' ignored.
constexpr std::array<std::string_view, 10> kSecretKeys = {
    "access_token",     "refresh_token",     "twofactortoken",
    "two_factor_token", "twofactorremember", "masterpasswordhash",
    "passwordhash",     "password",          "totp",
    "session"};

// Words that make a field name secret beside the key names above.
constexpr std::array<std::string_view, 5> kSecretFieldWords = {"authorization", "cookie", "token",
                                                               "secret", "password"};

constexpr std::string_view kRedacted = "[redacted]";

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_name_separator(char c) { return c == '_' || c == '-'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code point of `digits` hexadecimal digits at `pos` (at most `digits`
// when `up_to`, at least one), and where they end.
std::optional<std::pair<char32_t, std::size_t>> hex_at(std::string_view m, std::size_t pos,
                                                       std::size_t digits, bool up_to) {
  char32_t cp = 0;
  std::size_t end = pos;
  while (end < m.size() && end - pos < digits && hex_digit(m[end]) >= 0) {
    cp = cp * 16 + static_cast<char32_t>(hex_digit(m[end]));
    ++end;
  }
  if (end == pos || (!up_to && end - pos != digits)) return std::nullopt;
  return std::pair{cp, end};
}

// Byte length of an escape at `pos` that stands for a white space character
// (\t, \n, \r, \f, \v, or \u{…}, \uXXXX, \xXX naming one), as quoted status
// texts, the log itself and escaped JSON write them; 0 when there is none.
// Only an odd run of backslashes escapes: an even one is literal.
std::size_t escaped_blank_at(std::string_view m, std::size_t pos) {
  std::size_t p = pos;
  while (p < m.size() && m[p] == '\\') ++p;
  if ((p - pos) % 2 == 0 || p >= m.size()) return 0;
  std::optional<std::pair<char32_t, std::size_t>> named;
  switch (m[p]) {
    case 't':
    case 'n':
    case 'r':
    case 'f':
    case 'v':
      return p + 1 - pos;
    case 'x':
      named = hex_at(m, p + 1, 2, false);
      break;
    case 'u':
      if (p + 1 < m.size() && m[p + 1] == '{') {
        named = hex_at(m, p + 2, 6, true);
        if (named && (named->second >= m.size() || m[named->second] != '}')) named.reset();
        if (named) ++named->second;
      } else {
        named = hex_at(m, p + 1, 4, false);
      }
      break;
    default:
      break;
  }
  return named && is_unicode_space(named->first) ? named->second - pos : 0;
}

// A blank as it stands or escaped.
std::size_t any_blank_at(std::string_view m, std::size_t pos) {
  if (const std::size_t len = blank_at(m, pos)) return len;
  return escaped_blank_at(m, pos);
}

std::size_t skip_blanks(std::string_view m, std::size_t pos) {
  while (const std::size_t len = any_blank_at(m, pos)) pos += len;
  return pos;
}

std::size_t skip_escaped_blanks(std::string_view m, std::size_t pos) {
  while (const std::size_t len = escaped_blank_at(m, pos)) pos += len;
  return pos;
}

// Past the key name at `pos` when the text spells `key` there with ASCII
// case and the separators '_' and '-' ignored (access_token, accessToken and
// access-token are one key). The name starts with its first letter; the
// separators stand between letters.
std::optional<std::size_t> key_name_end(std::string_view m, std::size_t pos, std::string_view key) {
  bool first = true;
  for (const char k : key) {
    if (k == '_') continue;
    if (!first) {
      while (pos < m.size() && is_name_separator(m[pos])) ++pos;
    }
    if (pos >= m.size() || ascii_lower(m[pos]) != k) return std::nullopt;
    ++pos;
    first = false;
  }
  return pos;
}

// The separator (':' or '=') after the key name `key` at `pos`. Only white
// space and quote marks (as in "password": or \"password\":) may stand
// between them. Stopping at the first other character keeps the walk
// linear: searching the rest of the text for a separator would cost its
// length at every key name.
std::optional<std::size_t> separator_after_key(std::string_view m, std::size_t pos,
                                               std::string_view key) {
  const auto name_end = key_name_end(m, pos, key);
  if (!name_end) return std::nullopt;
  std::size_t sep = *name_end;
  while (sep < m.size() && m[sep] != ':' && m[sep] != '=') {
    if (const auto mark = quote_mark_at(m, sep)) {
      sep += mark->size();
    } else if (const std::size_t blank = any_blank_at(m, sep)) {
      sep += blank;
    } else {
      return std::nullopt;
    }
  }
  if (sep >= m.size()) return std::nullopt;
  return sep;
}

bool secret_key_at(std::string_view m, std::size_t pos) {
  for (std::string_view key : kSecretKeys) {
    if (separator_after_key(m, pos, key)) return true;
  }
  return false;
}

// End of a value that no quote opened: white space, a comma, a closing
// brace or a quote mark (escaped or not) ends it, and so does the next
// secret key (its name and separator), so that a value never swallows
// another secret's key and leaves that secret's value in clear
// ("password=a&totp=\"b c\""). An escaped blank (the text's own escapes, or
// a server's escaped JSON) ends it where that key follows the blank; it ends
// nothing else, because a value may hold a backslash of its own.
std::size_t bare_value_end(std::string_view m, std::size_t begin) {
  std::size_t end = begin;
  while (end < m.size() && m[end] != ',' && m[end] != '}' && !quote_mark_at(m, end) &&
         blank_at(m, end) == 0) {
    if (escaped_blank_at(m, end) != 0) {
      const std::size_t after = skip_escaped_blanks(m, end);
      if (secret_key_at(m, after)) break;
      end = after;
      continue;
    }
    if (end > begin && secret_key_at(m, end)) break;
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

// Past the quote that closes the text `open` opened, or the end of `m`.
std::size_t past_quoted(std::string_view m, std::size_t begin, const QuoteMark& open) {
  std::size_t end = quoted_value_end(m, begin, open);
  while (end < m.size() && m[end] == '\\') ++end;
  return std::min(end + 1, m.size());
}

// End of a value that opens an object or an array: past its matching close,
// brackets counted outside quoted texts, or the end of `m` when it never
// closes. One pass: every quoted text inside is crossed once.
std::size_t structured_value_end(std::string_view m, std::size_t begin) {
  std::size_t depth = 0;
  std::size_t pos = begin;
  while (pos < m.size()) {
    if (const auto mark = quote_mark_at(m, pos)) {
      pos = past_quoted(m, pos + mark->size(), *mark);
      continue;
    }
    const char c = m[pos];
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return pos + 1;
    }
    pos = step(m, pos);
  }
  return m.size();
}

std::optional<ValueSpan> match_key(std::string_view m, std::size_t pos, std::string_view key) {
  const auto sep = separator_after_key(m, pos, key);
  if (!sep) return std::nullopt;
  // The same white space may stand before the value.
  std::size_t begin = skip_blanks(m, *sep + 1);
  if (begin >= m.size()) return std::nullopt;
  std::size_t end = 0;
  if (m[begin] == '{' || m[begin] == '[') {
    end = structured_value_end(m, begin);
  } else if (const auto open = quote_mark_at(m, begin)) {
    begin += open->size();
    end = quoted_value_end(m, begin, *open);
  } else {
    end = bare_value_end(m, begin);
  }
  if (end == begin) return std::nullopt;
  return ValueSpan{begin, end};
}

// `name` in ASCII lower case without '_' and '-'.
std::string normalized_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (!is_name_separator(c)) out += ascii_lower(c);
  }
  return out;
}

// A field name that holds a secret key name, or a word that marks a secret.
bool is_secret_field(std::string_view name) {
  const std::string normal = normalized_name(name);
  for (std::string_view key : kSecretKeys) {
    if (normal.find(normalized_name(key)) != std::string::npos) return true;
  }
  for (std::string_view word : kSecretFieldWords) {
    if (normal.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string redact_secrets(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  std::size_t pos = 0;
  while (pos < m.size()) {
    std::optional<ValueSpan> match;
    for (std::string_view key : kSecretKeys) {
      match = match_key(m, pos, key);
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

std::string redact_field(std::string_view name, std::string_view value) {
  if (is_secret_field(name)) return std::string(kRedacted);
  return redact_secrets(value);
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

std::string auth_log_line(std::string_view message, std::int64_t unix_seconds, pid_t pid,
                          Redaction redaction) {
  std::string line = auth_log_timestamp(unix_seconds);
  line += " pid=";
  line += std::to_string(pid);
  line += " console ";
  line += escape_control_chars(redaction == Redaction::kNeeded ? redact_secrets(message)
                                                               : std::string(message));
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

void auth_log_to(const std::filesystem::path& file, std::string_view message, Redaction redaction) {
  make_private_dirs(file.parent_path());
  // The log holds account names and sign-in outcomes: readable by its owner only.
  const int fd = open_log(file);
  if (fd < 0) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string line = auth_log_line(message, now, ::getpid(), redaction);
  // One write on an O_APPEND file keeps concurrent lines whole.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void auth_log(std::string_view message, Redaction redaction) {
  auth_log_to(zub_home() / "logs" / "auth.log", message, redaction);
}

}  // namespace zub::console
