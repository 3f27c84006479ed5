/*
 * Converts the JSON check state of older sidecars into a PersistedState message. ParseLegacyState
 * walks the members of the document once and gathers the known ones in locals; the message is
 * filled only after all of them have passed, so one bad value yields an empty state and not a
 * partial one. The helpers report bad input through their return values, and the JSON parser is
 * run with exceptions off.
 */
#include "quorix/internal/updater/legacy.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace quorix::updater {
namespace {

namespace pb = quorix::updater::v1;
using nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly `count` digits, with no sign or space allowed. On failure `out` may hold a partial
// number, so callers use it only after true.
bool Digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<google::protobuf::Timestamp> ParseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before any indexing: 19 characters run up to the seconds, and a zone
  // needs at least one more.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range is tested before it indexes kDays. The table allows 29 days in February, so
  // 2023-02-29 is turned away by the leap test; second 60 is refused too.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are consumed but dropped, which keeps the value within int32. A
      // shorter fraction is scaled up below: ".5" reads as 5 and becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  google::protobuf::Timestamp ts;
  // Local time minus its offset is UTC: 12:00:00+02:00 has offset 7200 and gives 10:00:00Z.
  ts.set_seconds(DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                 offset);
  ts.set_nanos(nanos);
  return ts;
}

// The seconds of 0001-01-01T00:00:00Z, the "no time" value of the old files.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// Null succeeds and leaves `out` as the caller set it. Strings, booleans and fractions fail. The
// parser stores non-negative integers as unsigned, so those take the second branch, where a value
// above the int64 maximum is refused rather than wrapped.
bool ToInt64(const json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

pb::LastResult MapLegacyLastResult(std::string_view word) {
  static const std::pair<std::string_view, pb::LastResult> kWords[] = {
      {"up-to-date", pb::LAST_RESULT_UP_TO_DATE},
      {"success", pb::LAST_RESULT_UP_TO_DATE},
      {"available", pb::LAST_RESULT_UPDATE_AVAILABLE},
      {"update-available", pb::LAST_RESULT_UPDATE_AVAILABLE},
      {"fallback", pb::LAST_RESULT_FALLBACK_REQUIRED},
      {"throttled", pb::LAST_RESULT_THROTTLED},
      {"error", pb::LAST_RESULT_FAILED},
      {"failure", pb::LAST_RESULT_FAILED},
      {"no-artifact", pb::LAST_RESULT_FAILED},
      {"applied", pb::LAST_RESULT_APPLIED},
  };
  for (const auto& [text, result] : kWords) {
    if (text == word) return result;
  }
  // Also reached for the empty word that ParseLegacyState passes when the document has no result.
  return pb::LAST_RESULT_UNSPECIFIED;
}

pb::PersistedState ParseLegacyState(std::string_view text) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  std::optional<google::protobuf::Timestamp> last_check;
  std::string last_result;
  int64_t seq = 0, dir_seq = 0, fallback_seq = 0;
  std::vector<int64_t> skipped;
  // Members come sorted by key, not in file order, so if both "LastResult" and "lastResult" exist,
  // the lowercase spelling is visited later and overrides. Unknown names are ignored.
  for (const auto& [key, value] : doc.items()) {
    const std::string name = Lower(key);
    if (name == "lastcheckat") {
      if (value.is_null()) continue;
      if (!value.is_string()) return {};
      last_check = ParseRfc3339(value.get<std::string>());
      if (!last_check) return {};
    } else if (name == "lastresult") {
      if (value.is_null()) continue;
      if (!value.is_string()) return {};
      last_result = value.get<std::string>();
    } else if (name == "lastseensequence") {
      if (!ToInt64(value, seq)) return {};
    } else if (name == "lastseendirectorysequence") {
      if (!ToInt64(value, dir_seq)) return {};
    } else if (name == "lastseenfallbacksequence") {
      if (!ToInt64(value, fallback_seq)) return {};
    } else if (name == "skipped") {
      if (value.is_null()) continue;
      if (!value.is_array()) return {};
      // A second spelling of the key replaces the earlier list instead of adding to it.
      skipped.clear();
      for (const json& code : value) {
        int64_t n = 0;
        // Null is refused here because ToInt64 accepts it and would leave a code of 0 in the list.
        if (code.is_null() || !ToInt64(code, n)) return {};
        skipped.push_back(n);
      }
    }
  }
  pb::PersistedState state;
  // The old "no time" value leaves the field unset, the same as an absent or null time.
  if (last_check && last_check->seconds() != kZeroTimeSeconds) {
    *state.mutable_last_check_at() = *last_check;
  }
  state.set_last_result(MapLegacyLastResult(last_result));
  state.set_last_seen_sequence(seq);
  state.set_last_seen_directory_sequence(dir_seq);
  state.set_last_seen_fallback_sequence(fallback_seq);
  for (int64_t code : skipped) state.add_skipped_codes(code);
  return state;
}

}  // namespace quorix::updater
