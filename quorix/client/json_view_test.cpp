/*
 * Pins the exact JSON text that protobuf messages turn into, along with the errors for values that
 * have no JSON form. Most tests fill messages or tables of inputs, run them through the public
 * conversion functions and compare whole strings, so a change in key order, a default value or the
 * number form shows up at once. Time stamps are tested on their own as well, at both ends of the
 * supported range and around leap seconds.
 */
#include "quorix/client/json_view.h"

#include <gtest/gtest.h>

namespace quorix::client {
namespace {

using nlohmann::json;

// Builds a check result whose only content is one time stamp, the shortest way to send a chosen
// time through the whole conversion.
pb::CheckResult Throttled(int64_t seconds, int32_t nanos) {
  pb::CheckResult result;
  auto* at = result.mutable_throttled()->mutable_next_allowed_at();
  at->set_seconds(seconds);
  at->set_nanos(nanos);
  return result;
}

TEST(JsonView, CheckResults) {
  pb::CheckResult up_to_date;
  // Calling the mutable accessor is enough to mark the message as present, even with no field set,
  // so the view has an "upToDate" key.
  up_to_date.mutable_up_to_date();
  pb::CheckResult no_result;
  auto* error = no_result.mutable_failed()->mutable_error();
  error->set_code(pb::ERROR_CODE_NETWORK);
  error->set_retryable(true);
  error->set_message("no check result");
  pb::CheckResult offer;
  auto* available = offer.mutable_update_available();
  available->set_plan_id("p");
  available->set_version("1.14.0");
  // A 64-bit field, so the expected text has "42" in quotes, while remaining_hops below appears as
  // the bare number 2.
  available->set_code(42);
  available->set_remaining_hops(2);
  available->set_sequence(-1);
  available->set_apply_disposition(pb::APPLY_DISPOSITION_INTERNAL);
  auto* artifact = available->add_artifacts();
  artifact->set_name("zub.zip");
  artifact->set_size(10);
  // A digest-sized value: 32 bytes become 44 base64 characters, the last of them padding.
  artifact->set_sha256(std::string(32, '\0'));
  available->set_release_notes_markdown("2026-03-01T08:00:00+00:00");
  pb::CheckResult fallback;
  fallback.mutable_fallback_required()->set_message("manual");
  pb::CheckResult empty_failure;
  empty_failure.mutable_failed();

  struct Case {
    const char* name;
    pb::CheckResult result;
    std::string text;
  };
  // Keys are expected in sorted order, not in field order. The cases also separate the kinds of
  // absence: an unset oneof gives "{}", a present message without its nested message gives an
  // empty object, and unset scalars appear with their defaults.
  const Case cases[] = {
      {"up to date", up_to_date, R"({"upToDate":{"currentIsYanked":false,"sequence":"0"}})"},
      {"client failure", no_result,
       R"({"failed":{"error":{"attempts":[],"code":"ERROR_CODE_NETWORK","message":"no check result","retryable":true}}})"},
      {"nothing set", pb::CheckResult(), "{}"},
      {"failure without error", empty_failure, R"({"failed":{}})"},
      {"throttled without time",
       [] {
         pb::CheckResult r;
         r.mutable_throttled();
         return r;
       }(),
       R"({"throttled":{}})"},
      {"throttled", Throttled(1772352000, 0),
       R"({"throttled":{"nextAllowedAt":"2026-03-01T08:00:00Z"}})"},
      {"fallback", fallback,
       R"({"fallbackRequired":{"mandatory":false,"manualUrl":"","maxCode":"0","message":"manual","minCode":"0","promptKey":"","sequence":"0"}})"},
      {"offer (notes shaped like a time are rewritten too)", offer,
       R"({"updateAvailable":{"applyDisposition":"APPLY_DISPOSITION_INTERNAL","artifacts":[{"name":"zub.zip","sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","size":"10"}],"code":"42","mandatory":false,"planId":"p","priorReleaseNotes":[],"promptKey":"","releaseNotesMarkdown":"2026-03-01T08:00:00Z","releaseNotesUrl":"","remainingHops":2,"sequence":"-1","version":"1.14.0"}})"},
  };
  for (const Case& c : cases) {
    auto text = check_result_to_json(c.result);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().text();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(JsonView, TimestampForms) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string text;  // or the error
  };
  // The rows cover each fraction length, a time before 1970, a leap second that is valid only at
  // second 59, and both range limits with the first value beyond each. 1772352059 is second 59 of
  // its minute, so 1500000000 nanoseconds print as 60.500, while 2000000000 is too large even
  // there.
  const Case cases[] = {
      {1772352000, 0, "2026-03-01T08:00:00+00:00"},
      {1772352000, 250000000, "2026-03-01T08:00:00.250+00:00"},
      {1772352000, 250000, "2026-03-01T08:00:00.000250+00:00"},
      {1772352000, 1, "2026-03-01T08:00:00.000000001+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {1772352059, 1500000000, "2026-03-01T08:00:60.500+00:00"},
      {1772352000, 1500000000, "invalid or out-of-range datetime"},
      {1772352059, 2000000000, "invalid or out-of-range datetime"},
      {1772352000, -1, "out of range integral type conversion attempted"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, "invalid or out-of-range datetime"},
      {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
      {-62167219201, 0, "invalid or out-of-range datetime"},
  };
  for (const Case& c : cases) {
    auto text = TimestampText(c.seconds, c.nanos);
    // The text column holds either the result or the error, so a success where a failure was
    // expected also shows up as a mismatch.
    EXPECT_EQ(text.ok() ? *text : text.error().text(), c.text) << c.seconds << " " << c.nanos;
  }
}

TEST(JsonView, StatusKeepsItsOffset) {
  pb::StatusSnapshot empty;
  auto view = status_to_json(empty);
  ASSERT_TRUE(view.ok());
  // Unset scalars and lists are written, with the enumeration by its zero name, but the unset time
  // stamps, session and sidecar leave no key.
  EXPECT_EQ(view->dump(),
            R"({"lastResult":"LAST_RESULT_UNSPECIFIED","lastSeenSequence":"0","skippedCodes":[]})");

  pb::StatusSnapshot full;
  full.mutable_next_allowed_at()->set_seconds(1772352000);
  full.set_last_result(pb::LAST_RESULT_UP_TO_DATE);
  full.add_skipped_codes(1014000);
  auto* session = full.mutable_active_session();
  session->set_phase(pb::SESSION_PHASE_COMPLETED);
  session->mutable_started_at()->set_seconds(1772352000);
  // 1000 nanoseconds are one microsecond, so the expected fraction has six digits: .000001.
  session->mutable_started_at()->set_nanos(1000);
  full.mutable_sidecar()->set_ipc(3);
  view = status_to_json(full);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ(
      view->dump(),
      R"({"activeSession":{"phase":"SESSION_PHASE_COMPLETED","planId":"","sessionId":"","startedAt":"2026-03-01T08:00:00.000001+00:00"},"lastResult":"LAST_RESULT_UP_TO_DATE","lastSeenSequence":"0","nextAllowedAt":"2026-03-01T08:00:00+00:00","sidecar":{"ipc":3,"path":"","version":""},"skippedCodes":["1014000"]})");
}

TEST(JsonView, ValuesOutsideTheirEnumerationFail) {
  pb::CheckResult bad_code;
  // The cast stores a number the enumeration does not declare; the message keeps it, and the view
  // rejects it.
  bad_code.mutable_failed()->mutable_error()->set_code(static_cast<pb::ErrorCode>(21));
  pb::CheckResult bad_disposition;
  bad_disposition.mutable_update_available()->set_apply_disposition(
      static_cast<pb::ApplyDisposition>(3));
  // Negative nanoseconds are refused before the range check, so this has an error text of its own.
  pb::CheckResult bad_time = Throttled(0, -5);
  // Every bad value sits inside a nested message, so these cases also show that an error passes
  // unchanged through the outer levels.
  for (auto& [result, text] : std::vector<std::pair<pb::CheckResult, std::string>>{
           {bad_code, "Invalid variant 21"},
           {bad_disposition, "Invalid variant 3"},
           {bad_time, "out of range integral type conversion attempted"}}) {
    auto out = check_result_to_json(result);
    ASSERT_FALSE(out.ok()) << text;
    EXPECT_EQ(out.error().text(), text);
  }
  pb::StatusSnapshot bad_status;
  // Two bad fields at once: the order of the setters does not matter, because the view walks
  // fields in descriptor order. Once the time stamp is cleared, the enumeration error appears.
  bad_status.set_last_result(static_cast<pb::LastResult>(-1));
  bad_status.mutable_last_check_at()->set_nanos(-1);  // earlier field, so it decides
  auto out = status_to_json(bad_status);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "out of range integral type conversion attempted");
  bad_status.clear_last_check_at();
  out = status_to_json(bad_status);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "Invalid variant -1");
}

TEST(JsonView, NormalizeLooksOnlyAtTheShape) {
  // One entry for each rule: a plain match, strings inside an array, a time used as a key, and
  // slashes where index 4 needs "-". The string without its first digit is 24 bytes long, one
  // short of the minimum, and its dash and "T" are shifted as well.
  json value = {{"a", "2026-03-01T08:00:00+00:00"},
                {"b", json::array({"2026-03-01T08:00:00.250+00:00", "026-03-01T08:00:00+00:00"})},
                {"2026-03-01T08:00:00+00:00", 1},
                {"c", "2026/03/01T08:00:00+00:00"}};
  normalize_utc_timestamps(value);
  EXPECT_EQ(value["a"], "2026-03-01T08:00:00Z");
  EXPECT_EQ(value["b"][0], "2026-03-01T08:00:00.250Z");
  EXPECT_EQ(value["b"][1], "026-03-01T08:00:00+00:00") << "24 bytes stay";
  EXPECT_TRUE(value.contains("2026-03-01T08:00:00+00:00")) << "keys are never changed";
  EXPECT_EQ(value["c"], "2026/03/01T08:00:00+00:00");
}

}  // namespace
}  // namespace quorix::client
