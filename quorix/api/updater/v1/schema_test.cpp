// Wire compatibility of the sidecar schema: exact encodings of the messages
// both ends depend on, and the decoder promises (unknown fields and unknown
// enumeration numbers survive a round trip).
#include <gtest/gtest.h>

#include <string>

#include "quorix/api/updater/v1/payload.pb.h"
#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater::v1 {
namespace {

// Appends byte by byte, so a 0x00 is kept as data instead of ending the string as it would in a C
// literal.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Pins the bytes of a message nested in an event, with packed enumerations, durations and a
// string. A renumbered field or a changed type shows up as a byte difference.
TEST(UpdaterSchema, CapabilitiesEncodesExactly) {
  Capabilities caps;
  caps.set_ipc(3);
  for (int op = OPERATION_CHECK; op <= OPERATION_ROLLBACK; ++op) {
    caps.add_operations(static_cast<Operation>(op));
  }
  caps.add_placements(PLACEMENT_IN_PLACE);
  caps.add_placements(PLACEMENT_LIBRARY);
  caps.mutable_min_check_interval()->set_seconds(300);
  caps.mutable_plan_ttl()->set_seconds(86400);
  caps.set_engine_version("dev");
  UpdaterEvent event;
  *event.mutable_capabilities() = caps;
  // 0x0A is field 1, length-delimited, and 0x23 says that 35 bytes follow. Operations 1 to 11 are
  // packed behind one tag with length 0x0B. The durations are varints, low seven bits first: 300
  // is AC 02 (44 + 2 * 128) and 86400 is 80 A3 05 (35 * 128 + 5 * 16384).
  EXPECT_EQ(Encode(event),
            Bytes({0x0A, 0x23, 0x08, 0x03, 0x12, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                   0x08, 0x09, 0x0A, 0x0B, 0x1A, 0x02, 0x01, 0x02, 0x22, 0x03, 0x08, 0xAC, 0x02,
                   0x2A, 0x04, 0x08, 0x80, 0xA3, 0x05, 0x32, 0x03, 0x64, 0x65, 0x76}));
}

TEST(UpdaterSchema, EmptyOperationsStillSelectTheOneof) {
  UpdaterRequest status;
  // Calling the mutable accessor is enough to select this member, though nothing is set in it. It
  // is written as a tag and length zero: 0x72 is field 14, and 0x52 below is field 10.
  status.mutable_status();
  EXPECT_EQ(Encode(status), Bytes({0x72, 0x00}));

  UpdaterRequest check;
  check.mutable_check();
  EXPECT_EQ(Encode(check), Bytes({0x52, 0x00}));

  UpdaterRequest decoded;
  ASSERT_TRUE(strict_proto::StrictParse(Bytes({0x52, 0x00}), decoded));
  // The choice of operation must survive even when its message has no content, since the tag alone
  // carries it.
  EXPECT_EQ(decoded.op_case(), UpdaterRequest::kCheck);
}

// These scalars have no presence on the wire: a value equal to the default is left out, so a
// reader cannot tell an explicit false or 0 from a field never set.
TEST(UpdaterSchema, FalseAndZeroAreNotWritten) {
  InstallSpec install;
  install.set_relaunch(false);
  ApplyOp apply;
  apply.set_install_only(false);
  CheckOp check;
  check.set_exact_code(0);
  EXPECT_EQ(Encode(install), "");
  EXPECT_EQ(Encode(apply), "");
  EXPECT_EQ(Encode(check), "");
}

TEST(UpdaterSchema, MapEntriesDecodeInEitherOrder) {
  // Runtime.client_selectors: os=macos, arch=amd64 as two field-3 entries.
  const std::string os =
      Bytes({0x1A, 0x0B, 0x0A, 0x02, 'o', 's', 0x12, 0x05, 'm', 'a', 'c', 'o', 's'});
  const std::string arch =
      Bytes({0x1A, 0x0D, 0x0A, 0x04, 'a', 'r', 'c', 'h', 0x12, 0x05, 'a', 'm', 'd', '6', '4'});
  // Map entries have no guaranteed order on the wire, so both orders are decoded and the result is
  // checked by key rather than by bytes.
  for (const std::string& wire : {os + arch, arch + os}) {
    Runtime runtime;
    ASSERT_TRUE(strict_proto::StrictParse(wire, runtime));
    ASSERT_EQ(runtime.client_selectors().size(), 2u);
    EXPECT_EQ(runtime.client_selectors().at("os"), "macos");
    EXPECT_EQ(runtime.client_selectors().at("arch"), "amd64");
  }
}

TEST(UpdaterSchema, ReservedAndUndeclaredFieldsSurvive) {
  // InstallSpec fields 6, 8 and 9 are reserved: carried along, never written
  // by us, and re-encoded unchanged.
  const std::string wire = Bytes({0x08, 0x01, 0x30, 0x07, 0x42, 0x01, 'x', 0x48, 0x02});
  InstallSpec install;
  ASSERT_TRUE(strict_proto::StrictParse(wire, install));
  EXPECT_EQ(install.placement(), PLACEMENT_IN_PLACE);
  EXPECT_EQ(Encode(install), wire);

  // UpdaterRequest field 5 is free: an unknown field is kept.
  const std::string request = Bytes({0x0A, 0x04, 0x08, 0x03, 0x10, 0x03, 0x28, 0x2A});
  UpdaterRequest decoded;
  ASSERT_TRUE(strict_proto::StrictParse(request, decoded));
  EXPECT_EQ(decoded.hello().ipc_max(), 3u);
  EXPECT_EQ(Encode(decoded), request);
}

// ErrorCode is defined for 0 to 20, so 0x15 = 21 is the first number without a name. If a code 21
// is added, this test needs a higher number to keep its meaning.
TEST(UpdaterSchema, UnknownEnumerationNumbersSurvive) {
  Error error;
  ASSERT_TRUE(strict_proto::StrictParse(Bytes({0x08, 0x15}), error));
  EXPECT_EQ(static_cast<int>(error.code()), 21);
  EXPECT_EQ(Encode(error), Bytes({0x08, 0x15}));
}

// The same field 6 in both forms: 0x32 is one length-delimited block holding 5 and 7, while 0x30
// tags each value separately. Comparing the two encodings shows that both decode to the same list.
TEST(UpdaterSchema, PackedAndUnpackedRepeatedScalarsDecode) {
  PersistedState packed;
  ASSERT_TRUE(strict_proto::StrictParse(Bytes({0x32, 0x02, 0x05, 0x07}), packed));
  PersistedState unpacked;
  ASSERT_TRUE(strict_proto::StrictParse(Bytes({0x30, 0x05, 0x30, 0x07}), unpacked));
  ASSERT_EQ(packed.skipped_codes_size(), 2);
  EXPECT_EQ(Encode(packed), Encode(unpacked));
}

TEST(UpdaterSchema, InvalidUtf8StringIsRefused) {
  ClientProfile profile;
  // C3 opens a two-byte sequence and 28 is not a continuation byte. In the next line A9 is one, so
  // the same field is accepted.
  EXPECT_FALSE(strict_proto::StrictParse(Bytes({0x0A, 0x02, 0xC3, 0x28}), profile));
  EXPECT_TRUE(strict_proto::StrictParse(Bytes({0x0A, 0x02, 0xC3, 0xA9}), profile));
  // Repeated strings, nested messages and both sides of a map entry.
  EXPECT_FALSE(strict_proto::StrictParse(Bytes({0x12, 0x01, 0xFF}), profile));
  // Field 7 holds a message whose own field 1 is the bad string, so the check has to descend into
  // it. The byte FF occurs nowhere in valid UTF-8.
  EXPECT_FALSE(strict_proto::StrictParse(Bytes({0x3A, 0x03, 0x0A, 0x01, 0xFF}), profile));
  Runtime runtime;
  // The bad byte is first in the entry's key, then in its value. The third entry has the same
  // layout with valid text, which shows that the refusals come from the byte and not from the
  // framing.
  EXPECT_FALSE(
      strict_proto::StrictParse(Bytes({0x1A, 0x06, 0x0A, 0x01, 0xFF, 0x12, 0x01, 'a'}), runtime));
  EXPECT_FALSE(
      strict_proto::StrictParse(Bytes({0x1A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 0xFF}), runtime));
  EXPECT_TRUE(
      strict_proto::StrictParse(Bytes({0x1A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'b'}), runtime));
  // An undeclared field is carried along unchecked.
  EXPECT_TRUE(strict_proto::StrictParse(Bytes({0x4A, 0x01, 0xFF}), runtime));
}

// Fails when a value is added, removed, renamed at the end or renumbered. A new value at the end
// of an enumeration needs its count and last name updated in this table.
TEST(UpdaterSchema, EveryEnumerationHasItsNumbers) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int count;
    const char* last;
  };
  const Case cases[] = {
      {ErrorCode_descriptor(), 21, "ERROR_CODE_LAYOUT_UNSUPPORTED"},
      {LastResult_descriptor(), 7, "LAST_RESULT_APPLIED"},
      {Placement_descriptor(), 3, "PLACEMENT_LIBRARY"},
      {ApplyDisposition_descriptor(), 3, "APPLY_DISPOSITION_FULL_INSTALL"},
      {Operation_descriptor(), 12, "OPERATION_ROLLBACK"},
      {SessionPhase_descriptor(), 8, "SESSION_PHASE_ROLLED_BACK"},
      {ScriptPhase_descriptor(), 3, "SCRIPT_PHASE_POST_APPLY"},
      {ScriptInterpreter_descriptor(), 4, "SCRIPT_INTERPRETER_POWERSHELL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name());
    // Must stop the test on a mismatch, because the loop below indexes values up to the expected
    // count.
    ASSERT_EQ(c.type->value_count(), c.count);
    // Position i must carry number i, so the numbers run from 0 without gaps and in declaration
    // order.
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(c.type->value(i)->number(), i);
    EXPECT_EQ(c.type->value(c.count - 1)->name(), c.last);
    EXPECT_TRUE(c.type->value(0)->name().ends_with("_UNSPECIFIED"));
  }
  EXPECT_EQ(ErrorCode_Name(ERROR_CODE_CANCELED), "ERROR_CODE_CANCELED");
  EXPECT_EQ(SessionPhase_Name(SESSION_PHASE_NEEDS_ATTENTION), "SESSION_PHASE_NEEDS_ATTENTION");
}

// Fills each record with a few fields of different kinds, then checks that known content and
// foreign fields come back byte for byte.
TEST(UpdaterSchema, RecordsRoundTripWithUnknownFieldsKept) {
  UpdatePlan plan;
  plan.set_plan_id("plan-0011223344556677");
  plan.set_code(1013099);
  auto* file = plan.add_files();
  file->set_name("console.zip");
  file->set_sha256_hex(std::string(64, 'a'));
  file->add_urls("https://127.0.0.1/a");
  plan.mutable_expires_at()->set_seconds(86400);
  plan.set_plan_hmac(std::string(32, '\x01'));

  ApplySessionRecord session;
  session.set_session_id("sess-0011223344556677");
  session.set_phase(SESSION_PHASE_COMPLETED);
  session.set_requires_host_exit(true);
  session.mutable_library()->add_reserved_codes(7);

  FileTable table;
  table.set_schema("quorix.payload/1");
  auto* script = table.add_scripts();
  script->set_phase(SCRIPT_PHASE_PRE_APPLY);
  script->mutable_timeout()->set_nanos(1);

  Baseline baseline;
  baseline.set_schema("quorix.baseline/1");
  baseline.add_files()->set_relpath("bin/app");

  ApplyJournal journal;
  journal.add_entries()->set_dest_path("/x");
  journal.set_committed(true);

  // Field 16 of ApplySessionRecord is reserved, 99 undeclared everywhere.
  const std::string extra = Bytes({0x80, 0x01, 0x05, 0x98, 0x06, 0x01});
  const google::protobuf::Message* records[] = {&plan, &session, &table, &baseline, &journal};
  for (const auto* record : records) {
    SCOPED_TRACE(record->GetTypeName());
    // The extra bytes go at the end because unknown fields are re-encoded after the known ones. 80
    // 01 is the key 128, field 16 as a varint, and 98 06 is the key 792, field 99.
    const std::string wire = Encode(*record) + extra;
    // New() makes an empty message of the record's own type, so one loop serves all five. The
    // caller owns the result.
    std::unique_ptr<google::protobuf::Message> decoded(record->New());
    ASSERT_TRUE(strict_proto::StrictParse(wire, *decoded));
    EXPECT_EQ(Encode(*decoded), wire);
  }
}

// Zero bytes are a valid message, so an empty stored state is no error: the time is absent and the
// enumeration reads as its zero value.
TEST(UpdaterSchema, EmptyRecordDecodesToDefaults) {
  PersistedState state;
  ASSERT_TRUE(strict_proto::StrictParse("", state));
  EXPECT_FALSE(state.has_last_check_at());
  EXPECT_EQ(state.last_result(), LAST_RESULT_UNSPECIFIED);
}

}  // namespace
}  // namespace quorix::updater::v1
