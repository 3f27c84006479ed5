/*
 * Checks the exact text of the JSON records, the repair of malformed UTF-8 and the printed form of
 * call statuses. The expected values are whole strings, so a changed key order, a missing default
 * or a different escape fails a test. Messages are built in memory and no server is needed.
 */
#include "console/grpc/records.h"

#include <gtest/gtest.h>

#include "console/grpc/status_text.h"
#include "console/grpc/utf8.h"

namespace zub::grpc {
namespace {

namespace v1 = service::v1;

// An untouched protobuf message reads as empty strings and false, and these must be printed, not
// dropped.
TEST(Records, PingInfoKeepsKeyOrderAndDefaults) {
  EXPECT_EQ(to_json(ping_info(v1::PingResponse())).dump(),
            R"({"version":"","instance_id":"","unlocked":false})");
}

// A negative expiry passes through unchanged; nothing clamps -5 to zero.
TEST(Records, AuthResultKeepsNegativeExpiry) {
  v1::AuthenticateResponse r;
  r.set_unlocked(true);
  r.set_control_token("tok");
  r.set_expires_in_ms(-5);
  r.set_error("e");
  EXPECT_EQ(
      to_json(auth_result(r)).dump(),
      R"({"unlocked":true,"need_2fa":false,"control_token":"tok","expires_in_ms":-5,"error":"e"})");
}

TEST(Records, InvokeResultLeavesEventsOutOfJson) {
  // One event is supplied so that the test would notice if events slipped into the JSON.
  InvokeResult r{"{}", "", {nlohmann::json::object()}};
  EXPECT_EQ(to_json(r).dump(), R"({"result_json":"{}","error":""})");
}

TEST(Records, EventObjectsListKeysInByteOrder) {
  v1::OperationEvent e;
  e.set_time_unix_ms(-7);
  e.set_level("info");
  e.set_scope("pull");
  e.set_message("拉取");
  EXPECT_EQ(operation_event_json(e).dump(),
            R"({"level":"info","message":"拉取","progress":null,"scope":"pull","timeUnixMs":-7})");
  // The first mutable_progress() call creates the submessage, which turns the null above into an
  // object. Its keys are sorted as well: current comes before phase, although the converter names
  // phase first.
  e.mutable_progress()->set_phase("p");
  e.mutable_progress()->set_current(-1);
  e.mutable_progress()->set_total(3);
  // An empty operation id still yields its key, sorted between message and progress.
  EXPECT_EQ(operation_stream_event_json("", e).dump(),
            R"({"level":"info","message":"拉取","operationId":"",)"
            R"("progress":{"current":-1,"phase":"p","total":3},"scope":"pull","timeUnixMs":-7})");
}

TEST(Records, ActiveOperation) {
  v1::GetActiveOperationResponse none;
  EXPECT_EQ(active_operation_json(none).dump(), R"({"active":false})");
  v1::GetActiveOperationResponse empty;
  // Calling mutable_operation() without setting a field is enough to mark it present, which
  // separates this case from the one above.
  empty.mutable_operation();
  EXPECT_EQ(active_operation_json(empty).dump(),
            R"({"active":false,"operationId":"","operation":"","facade":"","clientId":"",)"
            R"("startedAtUnixMs":0})");
  v1::GetActiveOperationResponse full;
  auto* op = full.mutable_operation();
  op->set_active(true);
  op->set_operation_id("op-1");
  op->set_operation("pull");
  // The client id is set before the facade here but printed after it: the order comes from the
  // converter, not from the setters.
  op->set_client_id("zub-console");
  op->set_facade("web");
  op->set_started_at_unix_ms(-12);
  EXPECT_EQ(active_operation_json(full).dump(),
            R"({"active":true,"operationId":"op-1","operation":"pull","facade":"web",)"
            R"("clientId":"zub-console","startedAtUnixMs":-12})");
}

// The bytes E2 82 begin a valid three-byte character, so the cut-off pair counts as one error and
// a following x survives. C0 can never begin a valid sequence, so C0 and AF are replaced one by
// one.
TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc\xFF", "abc\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"中文", "中文"},
      {"", ""},
  };
  // The input is attached to the check so that a failure shows which case it was.
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(StatusText, NamesCodeQuotesMessageListsDetailsAndMetadata) {
  CallStatus s;
  s.code = ::grpc::StatusCode::UNAUTHENTICATED;
  s.message = "CONSOLE_UNLOCK_REQUIRED: 已锁定 \"x\"\\\n\x01";
  s.details = std::string("\x01\x02\xFF", 3);
  s.metadata = {{"x-a", "1"}, {"x-b", "two"}};
  EXPECT_EQ(status_text(s),
            "status: Unauthenticated, message: \"CONSOLE_UNLOCK_REQUIRED: 已锁定 \\\"x\\\"\\\\\\n"
            "\\u{1}\", details: [1, 2, 255], metadata: {\"x-a\": \"1\", \"x-b\": \"two\"}");
  // A status made locally has no details or metadata, but both empty lists are still printed.
  EXPECT_EQ(local_status_text(::grpc::StatusCode::INTERNAL, "Missing response message."),
            "status: Internal, message: \"Missing response message.\", details: [], metadata: {}");
}

// The auth log's form: secrets come out of the texts as the server sent them,
// then the texts are quoted as in status_text().
TEST(StatusText, TheLoggedFormRedactsBeforeQuoting) {
  // The message mixes a bare value with a quoted one containing a space; the quotes stay and only
  // their content is replaced. The authorization entry loses its whole value, scheme word
  // included, while the note keeps the text around its secret. Non-empty details are hidden as a
  // whole.
  CallStatus s;
  s.code = ::grpc::StatusCode::UNAUTHENTICATED;
  s.message = "password=a1\ttotp=\"one two\"\n\x01";
  s.details = "password=a1";
  s.metadata = {{"authorization", "Bearer t"}, {"x-note-bin", "session=s1\r\n\"x\""}};
  EXPECT_EQ(
      redacted_status_text(s),
      R"(status: Unauthenticated, message: "password=[redacted]\ttotp=\"[redacted]\"\n\u{1}", )"
      R"(details: [redacted], metadata: {"authorization": "[redacted]", )"
      R"("x-note-bin": "session=[redacted]\r\n\"x\""})");
  // Without secrets it is the status text itself.
  s.message = "locked \"x\"";
  // The details must be cleared for the two forms to agree, since non-empty ones would print as
  // [redacted].
  s.details.clear();
  s.metadata = {{"x-reason", "locked"}};
  EXPECT_EQ(redacted_status_text(s), status_text(s));
}

// Covers the 17 codes from OK to UNAUTHENTICATED, each with its own name.
TEST(StatusText, CodeNames) {
  const std::pair<::grpc::StatusCode, const char*> names[] = {
      {::grpc::StatusCode::OK, "Ok"},
      {::grpc::StatusCode::CANCELLED, "Cancelled"},
      {::grpc::StatusCode::UNKNOWN, "Unknown"},
      {::grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {::grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {::grpc::StatusCode::NOT_FOUND, "NotFound"},
      {::grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {::grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {::grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {::grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {::grpc::StatusCode::ABORTED, "Aborted"},
      {::grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {::grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {::grpc::StatusCode::INTERNAL, "Internal"},
      {::grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {::grpc::StatusCode::DATA_LOSS, "DataLoss"},
      {::grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(status_code_name(code), name);
}

}  // namespace
}  // namespace zub::grpc
