/*
 * Turns protobuf messages into JSON by walking their descriptors, so a new field needs no code
 * here unless its type is unsupported. MessageView decides which fields appear and calls
 * FieldValue for each value; FieldValue calls MessageView again for nested messages and
 * TimestampText for time stamps. The first error stops the walk and is returned in place of the
 * partly built view. Check results then get their time stamps shortened and are written as text,
 * while a status stays a JSON value.
 */
#include "quorix/client/json_view.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <openssl/evp.h>

#include <cstdio>

namespace quorix::client {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using nlohmann::json;

constexpr int64_t kNanosPerSecond = 1000000000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinSeconds = -62167219200;
constexpr int64_t kMaxSeconds = 253402300799;

// Each started group of 3 bytes becomes 4 characters: 32 bytes give 4 * ((32 + 2) / 3) = 44.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Year, month and day of a count of days since 1970-01-01 (proleptic
// Gregorian calendar).
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 0000-03-01. Years that start in March put the leap day last, so month lengths
  // follow one formula. For 1970-01-01 the sum is 719468, which gives era 4, day 135080 of the
  // era, year 369 of the era and day 306 of that year.
  days += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so negative days are
  // shifted to round down: 0000-01-01 arrives as -60 and belongs to era -1.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February of the next calendar year,
  // hence the extra 1 on the year. Day 306 gives month 10, that is January 1st.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

Result<json> FieldValue(const Message& m, const FieldDescriptor* f, int index);

Result<json> Enumeration(const FieldDescriptor* f, int value) {
  const auto* named = f->enum_type()->FindValueByNumber(value);
  if (named == nullptr) return Error::New("Invalid variant " + std::to_string(value));
  return json(named->name());
}

// An index of -1 reads a singular field; 0 and up read that element of a repeated one.
Result<json> FieldValue(const Message& m, const FieldDescriptor* f, int index) {
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return json(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return json(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      // Written as a string because JavaScript numbers are exact only up to 2^53.
      return json(std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
    case FieldDescriptor::CPPTYPE_UINT64:
      return json(std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
    case FieldDescriptor::CPPTYPE_BOOL:
      return json(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      // The raw number is read, so a value the enumeration does not declare reaches Enumeration
      // and fails there.
      return Enumeration(f, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string value = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) return json(Base64(value));
      return json(std::move(value));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      // Recognized by type name and read by field number, so any message object of this type
      // works, not just the generated class.
      if (sub.GetDescriptor()->full_name() == "google.protobuf.Timestamp") {
        const auto* sd = sub.GetDescriptor();
        const auto* sr = sub.GetReflection();
        auto text = TimestampText(sr->GetInt64(sub, sd->FindFieldByNumber(1)),
                                  sr->GetInt32(sub, sd->FindFieldByNumber(2)));
        if (!text) return text.error();
        return json(std::move(*text));
      }
      return MessageView(sub);
    }
    // Float and double fields end here.
    default:
      return Error::New("unsupported field " + f->full_name());
  }
}

}  // namespace

Result<std::string> TimestampText(int64_t seconds, int32_t nanos) {
  if (nanos < 0) return Error::New("out of range integral type conversion attempted");
  // The second remainder keeps the result in 0 to 59 before 1970 as well: -1 gives 59.
  const int64_t second_of_minute = ((seconds % 60) + 60) % 60;
  // Nanoseconds from 1000000000 to 1999999999 mark a leap second. It is printed as second 60, so
  // it is accepted only on second 59.
  const bool leap = nanos >= kNanosPerSecond;
  if (nanos >= 2 * kNanosPerSecond || (leap && second_of_minute != 59) || seconds < kMinSeconds ||
      seconds > kMaxSeconds) {
    return Error::New("invalid or out-of-range datetime");
  }
  const int64_t fraction = leap ? nanos - kNanosPerSecond : nanos;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Rounds down to the earlier day: -1 second becomes day -1 with 86399 seconds, which is
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  const auto hour = static_cast<int>(rest / 3600);
  const auto minute = static_cast<int>(rest % 3600 / 60);
  const auto second = static_cast<int>(rest % 60) + (leap ? 1 : 0);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(year), month, day, hour, minute, second);
  if (fraction != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250000000 gives .250, 250000
    // gives .000250 and 1 gives .000000001.
    if (fraction % 1000000 == 0) {
      n += std::snprintf(text + n, sizeof text - n, ".%03lld",
                         static_cast<long long>(fraction / 1000000));
    } else if (fraction % 1000 == 0) {
      n += std::snprintf(text + n, sizeof text - n, ".%06lld",
                         static_cast<long long>(fraction / 1000));
    } else {
      n += std::snprintf(text + n, sizeof text - n, ".%09lld", static_cast<long long>(fraction));
    }
  }
  return std::string(text, static_cast<size_t>(n)) + "+00:00";
}

Result<json> MessageView(const Message& message) {
  json view = json::object();
  const auto* d = message.GetDescriptor();
  const auto* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      json items = json::array();
      for (int k = 0; k < r->FieldSize(message, f); ++k) {
        auto item = FieldValue(message, f, k);
        if (!item) return item.error();
        items.push_back(std::move(*item));
      }
      view[f->json_name()] = std::move(items);
      continue;
    }
    // Scalars outside a oneof are written even at their default. real_containing_oneof ignores the
    // oneof that protobuf makes up for a proto3 optional field, so such a field counts as a plain
    // scalar here.
    const bool presence =
        f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || f->real_containing_oneof() != nullptr;
    if (presence && !r->HasField(message, f)) continue;
    auto value = FieldValue(message, f, -1);
    if (!value) return value.error();
    view[f->json_name()] = std::move(*value);
  }
  return view;
}

void normalize_utc_timestamps(json& value) {
  if (value.is_array() || value.is_object()) {
    // Iterating an object visits its values, so keys stay as they are.
    for (json& item : value) normalize_utc_timestamps(item);
    return;
  }
  if (!value.is_string()) return;
  auto& text = value.get_ref<std::string&>();
  constexpr std::string_view kOffset = "+00:00";
  // The size test comes first so that indexes 4 and 10 exist; 25 is 19 bytes of date and time plus
  // the 6 of the offset.
  if (text.size() >= 25 && text[4] == '-' && text[10] == 'T' && text.ends_with(kOffset)) {
    text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  }
}

Result<std::string> check_result_to_json(const pb::CheckResult& result) {
  auto view = MessageView(result);
  if (!view) return view.error();
  normalize_utc_timestamps(*view);
  try {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return view->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<json> status_to_json(const pb::StatusSnapshot& status) { return MessageView(status); }

}  // namespace quorix::client
