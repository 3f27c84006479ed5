/*
 * Converts between points in time and RFC 3339 text, with nanosecond precision and UTC output.
 * Parsing walks the text once from left to right: a fixed 19 character date and time, an optional
 * fraction, then a mandatory zone that must end the text.
 */
#include "quorix/sdk/rfc3339.h"

#include <cctype>
#include <chrono>
#include <cstdio>

namespace quorix::sdk {

namespace {

namespace chr = std::chrono;

// Leaves `out` untouched unless all `n` characters exist and are digits.
bool Digits(const std::string& s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatRfc3339(TimePoint t) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch is 23:59:59 on 1969-12-31.
  auto day = chr::floor<chr::days>(t);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss hms{chr::duration_cast<chr::nanoseconds>(t - day)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  long long nanos = hms.subseconds().count();
  // 500000000 prints as ".500000000" and is trimmed to ".5"; a value above zero has a nonzero
  // digit, so the trimming stops before the dot.
  if (nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

std::optional<TimePoint> ParseRfc3339(const std::string& s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index, so the separators can be read without
  // further bounds checks.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(y), chr::month(mo), chr::day(d)};
  // Refuses dates such as February 30, and also second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // The first digit is worth 100000000 ns, so ".25" gives 250000000. From the tenth digit on
      // the scale is 0 and further digits are dropped.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  chr::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = chr::hours(oh) + chr::minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  TimePoint t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(se) +
                chr::nanoseconds(nanos);
  // The text holds local time, so the offset is subtracted: 12:00+02:00 is 10:00 UTC.
  return t - offset;
}

}  // namespace quorix::sdk
