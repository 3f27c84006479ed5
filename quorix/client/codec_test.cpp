/*
 * Checks the console codec in both directions. Requests are compared with the generated serializer
 * where the two follow the same rules, and with hand-written bytes where the edge rules matter.
 * Events are built with the generated classes or written by hand, decoded, and compared in
 * serialized form; malformed bodies are compared by their full error text. Byte strings go through
 * Hex so that a mismatch can be read in the test output.
 */
#include "quorix/client/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace quorix::client {
namespace {

// The loop variable is unsigned because a plain char may be negative, and c >> 4 would then index
// before the digits.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes ints so that values above 0x7f and characters such as 'o' can stand in one list without
// narrowing errors.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Fills a profile with nested messages, lists and raw key bytes, so that one comparison covers
// many field forms.
pb::ClientProfile FullProfile() {
  pb::ClientProfile profile;
  profile.set_product("zub");
  profile.add_allowed_channels("stable");
  // The empty entry must survive: elements of a list are written even when they are empty.
  profile.add_allowed_channels("");
  profile.add_entry_urls("https://updates.example/directory/zub.pb");
  auto* key = profile.add_trusted_keys();
  key->set_key_id("zub-2026");
  key->set_public_key(std::string(32, '\x07'));
  profile.mutable_recovery()->set_message("Download by hand.");
  auto* link = profile.mutable_recovery()->add_links();
  link->set_label("Releases");
  link->set_url("https://example/releases");
  return profile;
}

// Sets a single selector with a non-empty key and value. More entries could be serialized in a
// different order, and an empty key or value is where the two encoders differ.
pb::Runtime FullRuntime() {
  pb::Runtime runtime;
  runtime.set_channel("stable");
  runtime.set_current_code(1013099);
  (*runtime.mutable_client_selectors())["os"] = "macos";
  runtime.set_data_dir("/data/updater");
  auto* install = runtime.mutable_install();
  install->set_placement(pb::PLACEMENT_IN_PLACE);
  install->set_install_root("/opt/zub");
  install->set_executable_relpath("zub-console");
  install->set_sidecar_relpath("resources/updater/darwin-amd64/quorix-updater");
  install->add_preserve("keep");
  install->set_relaunch(true);
  install->mutable_library()->set_retain(2);
  // 5 takes one byte and 300 two, so the packed length cannot simply be the element count.
  install->mutable_library()->add_reserved_codes(5);
  install->mutable_library()->add_reserved_codes(300);
  runtime.set_sidecar_path("/opt/zub/resources/updater/darwin-amd64/quorix-updater");
  return runtime;
}

// Adds the members that accompany every command in the comparison. The request is taken by value,
// so the caller's object stays free for the next case.
pb::UpdaterRequest WithEnvelope(pb::UpdaterRequest request) {
  request.mutable_hello()->set_ipc_min(3);
  request.mutable_hello()->set_ipc_max(3);
  *request.mutable_profile() = FullProfile();
  *request.mutable_runtime() = FullRuntime();
  return request;
}

// Where the generated encoder's rules and ours agree (one non-empty map
// entry), the bytes must be identical.
TEST(Codec, RequestsMatchTheSchemasEncoder) {
  // Holds copies, so r can be cleared and reused for each command in turn.
  std::vector<std::pair<const char*, pb::UpdaterRequest>> cases;
  pb::UpdaterRequest r;
  r.mutable_check()->set_force(true);
  r.mutable_check()->set_exact_code(-1);
  r.mutable_check()->mutable_policy()->mutable_after_success()->set_seconds(86400);
  r.mutable_check()->mutable_policy()->mutable_after_failure()->set_nanos(5);
  cases.emplace_back("check", r);
  r.Clear();
  // Only marks the member as present. The encoder must still write it, as its presence is what
  // selects the command.
  r.mutable_status();
  cases.emplace_back("status", r);
  r.Clear();
  r.mutable_download()->set_plan_id("plan-1");
  cases.emplace_back("download", r);
  r.Clear();
  r.mutable_apply()->set_plan_id("plan-1");
  r.mutable_apply()->set_install_only(true);
  cases.emplace_back("apply", r);
  r.Clear();
  // The message is present although its only value is zero, so the member itself has to appear.
  r.mutable_skip()->set_code(0);
  cases.emplace_back("skip with code 0", r);
  r.Clear();
  r.mutable_switch_active()->set_code(7);
  cases.emplace_back("switch", r);
  r.Clear();
  r.mutable_cleanup();
  cases.emplace_back("cleanup", r);
  r.Clear();
  r.mutable_rollback();
  cases.emplace_back("rollback", r);
  for (auto& [name, request] : cases) {
    const pb::UpdaterRequest full = WithEnvelope(request);
    std::string expected;
    ASSERT_TRUE(full.SerializeToString(&expected));
    EXPECT_EQ(Hex(EncodeRequest(full)), Hex(expected)) << name;
  }
}

// Each expected string is worked out by hand from the keys, lengths and varints, which ties the
// rules to exact bytes rather than to another encoder.
TEST(Codec, EdgeEncodings) {
  struct Case {
    const char* name;
    pb::UpdaterRequest request;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    Case c{"check with zero force and code carries only its policy", {}, {}};
    auto* policy = c.request.mutable_check()->mutable_policy();
    policy->mutable_after_success()->set_seconds(86400);
    policy->mutable_after_failure()->set_seconds(3600);
    // 0x52 is field 10 with 13 bytes, holding field 3 with 11. Inside are the two durations: 80 a3
    // 05 is 0 + 35 * 128 + 5 * 16384 = 86400, and 90 1c is 16 + 28 * 128 = 3600. No key for force
    // or code appears.
    c.bytes = Bytes(
        {0x52, 0x0d, 0x1a, 0x0b, 0x0a, 0x04, 0x08, 0x80, 0xa3, 0x05, 0x12, 0x03, 0x08, 0x90, 0x1c});
    cases.push_back(c);
  }
  {
    // 0x72 is 14 * 8 + 2, field 14 with a length; the length is zero.
    Case c{"empty status member is its key and a zero length", {}, Bytes({0x72, 0x00})};
    c.request.mutable_status();
    cases.push_back(c);
  }
  {
    Case c{"selector with an empty value writes its key alone", {}, {}};
    (*c.request.mutable_runtime()->mutable_client_selectors())["os"] = "";
    // The entry is four bytes long and holds field 1 alone. A written empty value would add 0x12
    // 0x00 and raise both lengths by two.
    c.bytes = Bytes({0x1a, 0x06, 0x1a, 0x04, 0x0a, 0x02, 'o', 's'});
    cases.push_back(c);
  }
  {
    Case c{"selector with an empty key writes its value alone", {}, {}};
    (*c.request.mutable_runtime()->mutable_client_selectors())[""] = "x";
    // The mirror case: only field 2 of the entry is there, with one byte of text.
    c.bytes = Bytes({0x1a, 0x05, 0x1a, 0x03, 0x12, 0x01, 'x'});
    cases.push_back(c);
  }
  {
    Case c{"negative placement takes ten bytes", {}, {}};
    c.request.mutable_runtime()->mutable_install()->set_placement(static_cast<pb::Placement>(-1));
    // Behind the key 0x08 come nine bytes of seven set bits and a last 0x01 for bit 63. With the
    // key that makes 11, the 0x0b before it, and two more for the enclosing key and length give
    // 0x0d.
    c.bytes = Bytes(
        {0x1a, 0x0d, 0x2a, 0x0b, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
    cases.push_back(c);
  }
  {
    Case c{"reserved codes are packed", {}, {}};
    auto* library = c.request.mutable_runtime()->mutable_install()->mutable_library();
    library->add_reserved_codes(1);
    library->add_reserved_codes(300);
    // 0x12 0x03 opens one run of three bytes: 01 for the first code, ac 02 for 300.
    c.bytes = Bytes({0x1a, 0x09, 0x2a, 0x07, 0x52, 0x05, 0x12, 0x03, 0x01, 0xac, 0x02});
    cases.push_back(c);
  }
  {
    Case c{"empty list elements are written", {}, {}};
    c.request.mutable_profile()->add_allowed_channels("");
    // 0x12 0x00 inside the profile is the one empty channel: a key and a zero length.
    c.bytes = Bytes({0x12, 0x02, 0x12, 0x00});
    cases.push_back(c);
  }
  for (const Case& c : cases) EXPECT_EQ(Hex(EncodeRequest(c.request)), Hex(c.bytes)) << c.name;
}

// Parses the result instead of comparing bytes, because a map with several entries has no fixed
// order.
TEST(Codec, SelectorsReadBackAsAMap) {
  pb::UpdaterRequest request = WithEnvelope({});
  auto& selectors = *request.mutable_runtime()->mutable_client_selectors();
  selectors.clear();
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"os", "macos"}, {"arch", "amd64"}, {"component", "console"}, {"audience", ""}}) {
    selectors[k] = v;
  }
  pb::UpdaterRequest back;
  ASSERT_TRUE(back.ParseFromString(EncodeRequest(request)));
  EXPECT_EQ(back.runtime().client_selectors().size(), 4u);
  // The value was left out on the wire; the parser has to restore the entry with an empty text
  // rather than lose it.
  EXPECT_EQ(back.runtime().client_selectors().at("audience"), "");
  EXPECT_EQ(back.runtime().client_selectors().at("component"), "console");
}

// Brings expected and decoded events into the same comparable form.
std::string Serialized(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

TEST(Codec, DecodesEvents) {
  pb::UpdaterEvent check_event;
  auto* offer = check_event.mutable_check()->mutable_update_available();
  offer->set_plan_id("p1");
  offer->set_code(1014000);
  offer->set_apply_disposition(static_cast<pb::ApplyDisposition>(7));
  offer->add_artifacts()->set_name("zub.zip");

  pb::UpdaterEvent error_event;
  error_event.mutable_failed()->mutable_error()->set_code(static_cast<pb::ErrorCode>(99));
  error_event.mutable_failed()->mutable_error()->set_message("boom");

  pb::UpdaterEvent caps;
  caps.mutable_capabilities()->set_ipc(3);
  caps.mutable_capabilities()->add_operations(pb::OPERATION_CHECK);
  caps.mutable_capabilities()->add_operations(pb::OPERATION_STATUS);

  // Capabilities with one field per operation value instead of packed.
  const std::string unpacked = Bytes({0x0a, 0x06, 0x08, 0x03, 0x10, 0x01, 0x10, 0x05});
  // A second check member merges into the first.
  pb::UpdaterEvent second;
  // Shares the offer with the first event but sets a different scalar and another artifact. The
  // merge must keep the plan id, take the version and list both artifacts.
  second.mutable_check()->mutable_update_available()->set_version("1.14.0");
  second.mutable_check()->mutable_update_available()->add_artifacts()->set_name("b");
  // The generated MergeFrom serves as the independent reference for what the decoder should build
  // from the joined bytes.
  pb::UpdaterEvent merged = check_event;
  merged.MergeFrom(second);
  // A check member followed by a failed member keeps only the failure.
  const std::string replaced = Serialized(check_event) + Serialized(error_event);

  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // serialized form of the expected event
  };
  // The skip cases use numbers the event does not declare: 0x2a, 0x2b, 0x29 and 0x2d are all field
  // 5 with different wire types, and 0x88 0x01 is field 17, whose key needs two bytes. A real
  // message behind the group shows that reading resumes at the right place.
  const Case cases[] = {
      {"check with an unknown disposition", Serialized(check_event), Serialized(check_event)},
      {"error code outside the enumeration", Serialized(error_event), Serialized(error_event)},
      {"packed operations", Serialized(caps), Serialized(caps)},
      {"one operation per field", unpacked, Serialized(caps)},
      {"empty body has no kind", "", ""},
      {"field 5 skipped", Bytes({0x2a, 0x02, 0x08, 0x01}), ""},
      {"field 17 skipped", Bytes({0x88, 0x01, 0x05}), ""},
      {"group skipped", Bytes({0x2b, 0x08, 0x01, 0x2c}) + Serialized(caps), Serialized(caps)},
      {"fixed widths skipped", Bytes({0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x2d, 1, 2, 3, 4}), ""},
      {"two check members merge", Serialized(check_event) + Serialized(second), Serialized(merged)},
      {"a different member replaces", replaced, Serialized(error_event)},
      {"bool reads any non-zero varint",
       Bytes({0x7a, 0x04, 0x0a, 0x02, 0x10, 0x07}),  // failed.error.retryable = 7
       [] {
         // The expected event holds a plain true, so a 7 on the wire has to come out as 1.
         pb::UpdaterEvent e;
         e.mutable_failed()->mutable_error()->set_retryable(true);
         return Serialized(e);
       }()},
  };
  for (const Case& c : cases) {
    auto event = DecodeEvent(c.body);
    ASSERT_TRUE(event.ok()) << c.name << ": " << event.error().text();
    // Serializing the decoded event also shows that nothing skipped was kept, since retained
    // unknown fields would appear in these bytes.
    EXPECT_EQ(Hex(Serialized(*event)), Hex(c.expected)) << c.name;
  }
}

// The varint 85 80 80 80 10 is 5 plus 16 shifted by 28 bits, or 2^32 + 5. Dropping everything
// above 32 bits leaves 5.
TEST(Codec, ThirtyTwoBitFieldsTakeTheLowBits) {
  // status.last_result = 2^32 + 5 as a varint.
  auto event = DecodeEvent(Bytes({0x72, 0x06, 0x10, 0x85, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(event.ok()) << event.error().text();
  EXPECT_EQ(static_cast<int>(event->status().last_result()), 5);
}

// Compares whole texts, so the wording, the order of the path and the oneof names are all fixed by
// this test.
TEST(Codec, DecodeErrorsNameTheFieldPath) {
  pb::UpdaterEvent bad_name;
  bad_name.mutable_check()->mutable_update_available()->add_artifacts()->set_name("n");
  std::string bad_utf8 = Serialized(bad_name);
  // The artifact's one-letter name is the last thing serialized, so the final byte is that letter.
  // Changing it in place leaves every length valid, and only the UTF-8 check can fail.
  bad_utf8[bad_utf8.size() - 1] = '\xff';

  std::string deep;
  // Each 0x2b opens another group of field 5. The first is skipped with a budget of 100, so the
  // 101st meets zero and fails before the missing input is noticed.
  for (int i = 0; i < 101; ++i) deep += Bytes({0x2b});
  const std::string prefix = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  // Faults in a key or in an undeclared field at the top level carry no path; faults in a declared
  // field do. In the key case 0x10 shifted by 28 bits is 2^32, one above the largest key allowed.
  // In the length case five bytes are declared and one is left.
  const Case cases[] = {
      {"invalid UTF-8 in a nested name", bad_utf8,
       "ArtifactView.name: UpdateAvailable.artifacts: CheckResult.kind: UpdaterEvent.kind: "
       "invalid string value: data is not UTF-8 encoded"},
      {"truncated key", Bytes({0x80}), "invalid varint"},
      {"ten-byte varint ending above 1",
       Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), "invalid varint"},
      {"key above 32 bits", Bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {"wire type 6", Bytes({0x0e}), "invalid wire type value: 6"},
      {"wire type 7", Bytes({0x0f}), "invalid wire type value: 7"},
      {"tag zero", Bytes({0x00}), "invalid tag value: 0"},
      {"wrong wire type of a known field", Bytes({0x08, 0x01}),
       "UpdaterEvent.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {"wrong wire type of a scalar", Bytes({0x0a, 0x05, 0x0d, 1, 2, 3, 4}),
       "Capabilities.ipc: UpdaterEvent.kind: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"length beyond the body", Bytes({0x0a, 0x05, 0x08}), "UpdaterEvent.kind: buffer underflow"},
      {"nested field past its message", Bytes({0x7a, 0x02, 0x0a, 0x02, 0x08, 0x01}),
       "UpdaterEvent.kind: delimited length exceeded"},
      {"end group without a group", Bytes({0x2c}), "unexpected end group tag"},
      {"end group of another number", Bytes({0x2b, 0x34}), "unexpected end group tag"},
      {"unknown field cut short", Bytes({0x2a, 0x05, 0x01}), "buffer underflow"},
      {"groups nested too deep", deep, "recursion limit reached"},
  };
  for (const Case& c : cases) {
    auto event = DecodeEvent(c.body);
    // Asserted, because the error is read on the next line.
    ASSERT_FALSE(event.ok()) << c.name;
    EXPECT_EQ(event.error().text(), prefix + c.text) << c.name;
  }
}

TEST(Codec, NestingWithinTheBudgetDecodes) {
  // The deepest chain of the schema: event, status, session, error,
  // recovery, link.
  pb::UpdaterEvent event;
  auto* link = event.mutable_status()
                   ->mutable_active_session()
                   ->mutable_error()
                   ->mutable_recovery()
                   ->add_links();
  link->set_url("https://example");
  // Five messages are nested below the event, so the link is read with 95 of the 100 levels left.
  auto decoded = DecodeEvent(Serialized(event));
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(decoded->status().active_session().error().recovery().links(0).url(),
            "https://example");
}

}  // namespace
}  // namespace quorix::client
