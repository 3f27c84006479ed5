/*
 * Runs the engine in process and checks the events a host would read back. A request, usually a
 * valid one spoiled in some field, goes to Answer, which gives it to a fresh engine, captures the
 * frames in memory and decodes them again. FailureOf narrows that to answers made of capabilities
 * and one failure. Other tests call PublicCapabilities, validateOpen or storeTriple directly,
 * without frames. No state is shared between tests, so their order does not matter.
 */
#include "quorix/internal/updater/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorix/internal/ipc/frame.h"

namespace quorix::updater {
namespace {

// A request that passes every check, to be spoiled one field at a time.
pb::UpdaterRequest ValidRequest() {
  // The operation stays unset: each test picks its own, and MissingOperation sends the request as
  // it is. The channel has to equal an allowed one, and the window 3..3 admits version 3 alone.
  pb::UpdaterRequest r;
  r.mutable_hello()->set_ipc_min(3);
  r.mutable_hello()->set_ipc_max(3);
  auto* profile = r.mutable_profile();
  profile->set_product("Zub Console");
  profile->add_allowed_channels("stable");
  profile->add_index_urls("https://127.0.0.1/index");
  profile->add_trusted_keys()->set_key_id("k1");
  auto* runtime = r.mutable_runtime();
  runtime->set_channel("stable");
  runtime->set_current_code(1013099);
  runtime->set_data_dir("/nonexistent/data");
  return r;
}

std::vector<pb::UpdaterEvent> Answer(const pb::UpdaterRequest& request) {
  ipc::StringWriter out;
  Engine engine;
  engine.Version = "0.4.23+0123456789ab";
  engine.Stdout = &out;
  Context ctx;
  // An Error tests true when it holds a failure. A refused request still gives false here, because
  // its refusal travels as an event.
  EXPECT_FALSE(engine.HandleRequest(ctx, request));
  std::vector<pb::UpdaterEvent> events;
  ipc::StringReader in(out.data());
  while (true) {
    pb::UpdaterEvent e;
    Error err = ipc::ReadFrame(in, e);
    if (err) {
      // End of input is the normal way out. Another read error fails the test but also leaves the
      // loop, so the events decoded so far are still returned.
      EXPECT_TRUE(err.Is(ipc::kEndOfInput)) << err.text();
      break;
    }
    events.push_back(e);
  }
  return events;
}

// The top-level failure of a two-event answer (capabilities, then failed).
pb::Error FailureOf(const pb::UpdaterRequest& request) {
  const auto events = Answer(request);
  EXPECT_EQ(events.size(), 2u);
  // EXPECT_EQ does not stop the function, and ASSERT_EQ needs one returning void, so this return
  // is what protects the indexing below.
  if (events.size() != 2) return {};
  EXPECT_TRUE(events[0].has_capabilities());
  EXPECT_TRUE(events[1].has_failed());
  const pb::Error& e = events[1].failed().error();
  EXPECT_FALSE(e.retryable());
  EXPECT_TRUE(e.attempts().empty());
  EXPECT_FALSE(e.has_recovery());
  return e;
}

TEST(UpdaterEngine, CapabilitiesRecord) {
  Engine engine;
  pb::Capabilities caps = engine.PublicCapabilities();
  EXPECT_EQ(caps.ipc(), 3u);
  ASSERT_EQ(caps.operations_size(), 11);
  // Operation numbers run from 1 without gaps, so index 0 holds 1 and index 10 holds 11. A new
  // operation changes both this bound and the size above.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(caps.operations(i), i + 1);
  ASSERT_EQ(caps.placements_size(), 2);
  EXPECT_EQ(caps.placements(0), pb::PLACEMENT_IN_PLACE);
  EXPECT_EQ(caps.placements(1), pb::PLACEMENT_LIBRARY);
  EXPECT_EQ(caps.min_check_interval().seconds(), 300);
  EXPECT_EQ(caps.plan_ttl().seconds(), 86400);
  EXPECT_EQ(caps.engine_version(), "dev");
  // The record is built from the current Version at each call, so a change after the first call
  // shows in the second.
  engine.Version = "1.2.3";
  EXPECT_EQ(engine.PublicCapabilities().engine_version(), "1.2.3");
}

TEST(UpdaterEngine, ProtocolWindow) {
  struct Case {
    bool has_hello;
    uint32_t min, max;
    pb::ErrorCode code;  // UNSPECIFIED: the window passes
    const char* message;
  };
  // Both ends are inclusive: 0..3 and 3..7 each admit version 3. The inverted window 4..2 misses
  // on both sides, and its expected code shows that the upper end is tested first. A window of
  // 0..0 counts as no hello at all, not as an older host.
  const Case cases[] = {
      {false, 0, 0, pb::ERROR_CODE_PROTOCOL_MISMATCH, "missing ClientHello"},
      {true, 0, 0, pb::ERROR_CODE_PROTOCOL_MISMATCH, "missing ClientHello"},
      {true, 1, 2, pb::ERROR_CODE_UPDATER_TOO_NEW, "host IPC window is older than engine"},
      {true, 4, 9, pb::ERROR_CODE_UPDATER_TOO_OLD, "host IPC window is newer than engine"},
      {true, 4, 2, pb::ERROR_CODE_UPDATER_TOO_NEW, "host IPC window is older than engine"},
      {true, 0, 3, pb::ERROR_CODE_UNSPECIFIED, ""},
      {true, 3, 7, pb::ERROR_CODE_UNSPECIFIED, ""},
      {true, 3, 3, pb::ERROR_CODE_UNSPECIFIED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.has_hello << " " << c.min << ".." << c.max);
    pb::UpdaterRequest r = ValidRequest();
    // Cancel is answered with a plain ok, so a window that passes is told apart from one that
    // fails by the kind of the second event.
    r.mutable_cancel();
    if (c.has_hello) {
      r.mutable_hello()->set_ipc_min(c.min);
      r.mutable_hello()->set_ipc_max(c.max);
    } else {
      r.clear_hello();
    }
    const auto events = Answer(r);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].has_capabilities());
    if (c.code == pb::ERROR_CODE_UNSPECIFIED) {
      EXPECT_TRUE(events[1].result().has_ok());
    } else {
      EXPECT_EQ(events[1].failed().error().code(), c.code);
      EXPECT_EQ(events[1].failed().error().message(), c.message);
    }
  }
}

TEST(UpdaterEngine, ValidateOpenInOrder) {
  using Spoil = void (*)(pb::UpdaterRequest&);
  struct Case {
    Spoil spoil;
    pb::ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {[](pb::UpdaterRequest& r) { r.clear_profile(); }, pb::ERROR_CODE_PROFILE_INVALID,
       "profile and runtime required"},
      {[](pb::UpdaterRequest& r) { r.clear_runtime(); }, pb::ERROR_CODE_PROFILE_INVALID,
       "profile and runtime required"},
      // Each case also breaks every later check, so only the order decides.
      {[](pb::UpdaterRequest& r) {
         r.mutable_profile()->Clear();
         r.mutable_runtime()->Clear();
         // Clear resets the code to 0, which is valid, so the negative value has to be set after
         // it.
         r.mutable_runtime()->set_current_code(-1);
       },
       pb::ERROR_CODE_PROFILE_INVALID, "product required"},
      {[](pb::UpdaterRequest& r) {
         r.mutable_profile()->clear_trusted_keys();
         r.mutable_profile()->clear_index_urls();
         r.mutable_runtime()->Clear();
       },
       pb::ERROR_CODE_PROFILE_INVALID, "trustedKeys required"},
      {[](pb::UpdaterRequest& r) {
         r.mutable_profile()->clear_index_urls();
         r.mutable_runtime()->set_current_code(-1);
         r.mutable_runtime()->clear_channel();
       },
       pb::ERROR_CODE_PROFILE_INVALID, "entryUrls or indexUrls required"},
      {[](pb::UpdaterRequest& r) {
         r.mutable_runtime()->set_current_code(-1);
         r.mutable_runtime()->clear_channel();
       },
       pb::ERROR_CODE_PROFILE_INVALID, "currentCode must not be negative"},
      {[](pb::UpdaterRequest& r) {
         // An empty channel is not in the allowed list either; the expected message shows that
         // emptiness is tested before membership.
         r.mutable_runtime()->clear_channel();
         r.mutable_runtime()->clear_data_dir();
       },
       pb::ERROR_CODE_PROFILE_INVALID, "channel required"},
      {[](pb::UpdaterRequest& r) {
         // Differs from the allowed "stable" only in case, which pins the comparison as
         // case-sensitive.
         r.mutable_runtime()->set_channel("Stable");
         r.mutable_runtime()->clear_data_dir();
       },
       pb::ERROR_CODE_CHANNEL_NOT_ALLOWED, "channel not in allowedChannels"},
      {[](pb::UpdaterRequest& r) {
         r.mutable_runtime()->clear_data_dir();
         // Calling mutable_install is enough to make the submessage present, with its placement
         // still unspecified. ValidRequest has no install and passes, so placement is demanded
         // only once install is there.
         r.mutable_runtime()->mutable_install();
       },
       pb::ERROR_CODE_PROFILE_INVALID, "dataDir required"},
      {[](pb::UpdaterRequest& r) { r.mutable_runtime()->mutable_install(); },
       pb::ERROR_CODE_LAYOUT_UNSUPPORTED, "placement required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Built anew for each case, so one spoiled field never leaks into the next.
    pb::UpdaterRequest r = ValidRequest();
    r.mutable_check();
    c.spoil(r);
    const pb::Error e = FailureOf(r);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(UpdaterEngine, ValidationPassesWithoutOptionalParts) {
  pb::UpdaterRequest r = ValidRequest();
  // With no allowed channels listed, the channel is not restricted and "stable" still passes.
  r.mutable_profile()->clear_allowed_channels();
  r.mutable_profile()->clear_index_urls();
  r.mutable_profile()->add_entry_urls("https://127.0.0.1/dir");
  r.mutable_runtime()->mutable_install()->set_placement(pb::PLACEMENT_LIBRARY);
  // Zero is the lowest code accepted; the ordering test above shows -1 refused.
  r.mutable_runtime()->set_current_code(0);
  EXPECT_FALSE(validateOpen(&r.profile(), &r.runtime()).has_value());
}

TEST(UpdaterEngine, ExemptionsFromValidation) {
  // An invalid profile with a data directory.
  pb::UpdaterRequest broken = ValidRequest();
  broken.mutable_profile()->clear_product();

  pb::UpdaterRequest check = broken;
  check.mutable_check();
  EXPECT_EQ(FailureOf(check).message(), "product required");

  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // would have different types and the list could not be deduced.
  for (auto set : {+[](pb::UpdaterRequest& r) { r.mutable_cleanup(); },
                   +[](pb::UpdaterRequest& r) { r.mutable_list_installed(); }}) {
    pb::UpdaterRequest served = broken;
    set(served);
    const auto events = Answer(served);
    ASSERT_EQ(events.size(), 2u);
    // Only the validation message is ruled out. A result event passes too, since failed() then
    // yields a default record with an empty message.
    EXPECT_NE(events[1].failed().error().message(), "product required");
    // Without a data directory they get the validation error.
    served.clear_runtime();
    // The message changes because presence of both parts is tested before the product.
    EXPECT_EQ(FailureOf(served).message(), "profile and runtime required");
  }

  pb::UpdaterRequest status;
  // The lower end stays 0, so the window is 0..3. Profile and runtime are both absent, yet the
  // failure must not be a validation one.
  status.mutable_hello()->set_ipc_max(3);
  status.mutable_status();
  EXPECT_NE(FailureOf(status).code(), pb::ERROR_CODE_PROFILE_INVALID);

  // With neither an operation nor a valid profile, the profile error wins, so validation precedes
  // the missing operation test.
  pb::UpdaterRequest none = broken;
  EXPECT_EQ(FailureOf(none).message(), "product required");
}

TEST(UpdaterEngine, MissingOperation) {
  const pb::Error e = FailureOf(ValidRequest());
  EXPECT_EQ(e.code(), pb::ERROR_CODE_PROFILE_INVALID);
  EXPECT_EQ(e.message(), "missing operation");
}

TEST(UpdaterEngine, CancelIsAcknowledged) {
  pb::UpdaterRequest r = ValidRequest();
  r.mutable_cancel();
  const auto events = Answer(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].capabilities().engine_version(), "0.4.23+0123456789ab");
  EXPECT_TRUE(events[1].result().has_ok());
}

TEST(UpdaterEngine, WriteFailureIsReturned) {
  // Declared before the engine, which keeps only a raw pointer to it, so the writer outlives its
  // user. It refuses the very first frame, the capabilities, before the absent operation could
  // matter.
  struct Broken : ipc::Writer {
    Error Write(std::string_view) override { return Error::New("write: Broken pipe"); }
  } broken;
  Engine engine;
  engine.Stdout = &broken;
  Context ctx;
  EXPECT_EQ(engine.HandleRequest(ctx, ValidRequest()).text(), "write: Broken pipe");
}

TEST(UpdaterEngine, StoreTripleComesFromTheRequest) {
  pb::UpdaterRequest r = ValidRequest();
  const StoreTriple t = storeTriple(r);
  EXPECT_EQ(t.data_dir, "/nonexistent/data");
  EXPECT_EQ(t.product, "Zub Console");
  EXPECT_EQ(t.channel, "stable");
  // Unset submessages read as default instances, so an empty request gives empty strings instead
  // of a null access.
  const StoreTriple empty = storeTriple(pb::UpdaterRequest());
  EXPECT_TRUE(empty.data_dir.empty() && empty.product.empty() && empty.channel.empty());
}

}  // namespace
}  // namespace quorix::updater
