// The client's calls against a real server: metadata, request bytes, status
// texts, decoding faults and stream results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/grpc/channel.h"
#include "console/grpc/operations.h"
#include "console/grpc/raw_call.h"
#include "testing/fake_zub_server/fake_zub_server.h"

namespace zub::grpc {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zub::testing::FakeServerOptions;
using zub::testing::FakeZubServer;

// One scripted message given as raw protobuf bytes, which lets a test send what no proper encoder
// would. An empty string is still a message, of zero bytes; a reply without a message is written
// as an empty "messages" array instead.
json hex_reply(const std::string& hex) { return {{"messages", {{{"hex", hex}}}}}; }
// One scripted message given by field names. Bytes fields such as resultJson are written in
// base64, as in protobuf's JSON form.
json json_reply(json message) { return {{"messages", {{{"json", std::move(message)}}}}}; }

// Runs a fake server and a real session against it. A test scripts the replies with Start, makes
// calls through session_, then checks both the results and what the server recorded. Where several
// replies are listed for a method, successive calls get them in order.
class Calls : public ::testing::Test {
 protected:
  // The script maps a method name to a list of replies. A method left out still answers: the first
  // test pings without scripting Ping.
  void Start(json calls) {
    server_ =
        std::make_unique<FakeZubServer>(zub::testing::scripted({{"calls", std::move(calls)}}));
    auto session = connect_channel(server_->endpoint(), "", "", false);
    ASSERT_TRUE(session.ok()) << session.error();
    session_ = std::move(*session);
  }

  std::string LastRequestHex(const std::string& method) {
    auto calls = server_->calls(method);
    if (calls.empty() || calls.back().requests.empty()) return "<none>";
    return zub::testing::to_hex(calls.back().requests.back());
  }

  std::vector<json> events_;
  // Appends to events_, so a test that makes several streaming calls has to clear it in between to
  // count per call.
  EventCallback Collect() {
    return [this](json e) { events_.push_back(std::move(e)); };
  }

  // Declared before session_ and so destroyed after it: the client goes away while its server
  // still exists.
  std::unique_ptr<FakeZubServer> server_;
  std::unique_ptr<Session> session_;
};

TEST_F(Calls, EveryCallCarriesIdentityAndTheTokenOnlyAfterSignIn) {
  Start({{"Authenticate", {json_reply({{"unlocked", true}, {"controlToken", "tok-1"}})}}});
  // Taken before the sign-in and used after it, to show that a copy of the client sees a token the
  // session learns later.
  const ZubServiceClient before = session_->client();
  ASSERT_TRUE(session_->ping().ok());
  ASSERT_TRUE(session_->authenticate("a@b.c", "pw", "", false, false).ok());
  ASSERT_TRUE(grpc::ping(before).ok());
  const auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.header("x-zub-facade"), "web");
    EXPECT_EQ(call.header("x-zub-client-id"), "zub-console");
    EXPECT_EQ(call.header("x-zub-client-version"), "1.13.99");
  }
  // With an empty token the header is left out, not sent empty; the sign-in call itself also goes
  // without one.
  EXPECT_EQ(calls[0].header("x-zub-token"), std::nullopt);
  EXPECT_EQ(calls[1].header("x-zub-token"), std::nullopt);
  EXPECT_EQ(calls[2].header("x-zub-token"), "tok-1");  // a copy taken before the sign-in
}

TEST_F(Calls, SignInReplacesTheTokenOnlyWhenUnlockedWithAToken) {
  // What counts is unlocked together with a controlToken: the last two rows take the token over
  // although need2fa or error is set too.
  struct Case {
    json answer;
    std::string token_after;
  } cases[] = {
      {{{"unlocked", true}}, ""},
      {{{"unlocked", false}, {"controlToken", "t1"}}, ""},
      {{{"unlocked", true}, {"controlToken", "t2"}, {"need2fa", true}}, "t2"},
      {{{"unlocked", true}, {"controlToken", "t3"}, {"error", "x"}}, "t3"},
  };
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(json_reply(c.answer));
  Start({{"Authenticate", replies}});
  for (const auto& c : cases) {
    // Cleared for each row, or a token kept from an earlier row could pass for this one's.
    session_->interceptor().set_token("");
    auto r = session_->authenticate("", "", "", false, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(session_->interceptor().token(), c.token_after) << c.answer.dump();
    // The result passes the token on even when the session does not adopt it: the second row
    // returns "t1" while the interceptor stays empty.
    EXPECT_EQ(r->control_token, c.answer.value("controlToken", ""));
  }
}

TEST_F(Calls, AuthenticateRequestBytes) {
  Start({{"Authenticate", {json_reply(json::object())}}});
  ASSERT_TRUE(session_->authenticate("", "", "", false, false).ok());
  EXPECT_EQ(LastRequestHex("Authenticate"), "");
  ASSERT_TRUE(session_->authenticate(" a@b.c", "pw", "123456", true, false).ok());
  EXPECT_EQ(LastRequestHex("Authenticate"),
            "0a02707712063132333435361801220620614062"
            "2e63");
  ASSERT_TRUE(session_->authenticate("", "", "", false, true).ok());
  EXPECT_EQ(LastRequestHex("Authenticate"), "2801");
}

TEST_F(Calls, InvokeAndRunOperationRequestBytes) {
  Start({{"Invoke", {json_reply(json::object())}},
         {"RunOperation", {{{"messages", json::array()}}}}});
  ASSERT_TRUE(session_->invoke("ping_method", "", "global", "{}").ok());
  EXPECT_EQ(LastRequestHex("Invoke"), "0a0b70696e675f6d6574686f641a027b7d2a06676c6f62616c");
  // The scripted stream ends without a message and the call still succeeds. The last text need not
  // be JSON for the client to send it.
  ASSERT_TRUE(run_operation(session_->client(), "pull", "/w", "local", "not json", Collect()).ok());
  EXPECT_EQ(LastRequestHex("RunOperation"),
            "0a0470756c6c12022f771a0b7a75622d636f6e736f6c652203776562"
            "2a086e6f74206a736f6e3a056c6f63616c");
}

TEST_F(Calls, FailedCallGivesTheStatusText) {
  // Code 16 prints by its name, Unauthenticated. The quotes and the newline in the message are
  // escaped while the Chinese text is kept, and the detail bytes 0102ff print as 1, 2, 255.
  Start({{"Ping",
          {{{"status",
             {{"code", 16},
              {"message", "CONSOLE_UNLOCK_REQUIRED \"锁定\"\n"},
              {"details_hex", "0102ff"},
              {"trailers", {{"x-reason", "locked"}}}}}}}}});
  auto r = session_->ping();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "status: Unauthenticated, message: \"CONSOLE_UNLOCK_REQUIRED \\\"锁定\\\"\\n\", "
            "details: [1, 2, 255], metadata: {\"x-reason\": \"locked\"}");
}

TEST_F(Calls, DecodingFaultsAndMissingAnswers) {
  const std::string fault = "status: Internal, message: \"failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    json reply;
    std::string error_prefix;
  } cases[] = {
      {"version not UTF-8", hex_reply("0a01ff"), fault + "PingResponse"},
      {"version as varint", hex_reply("0801"), fault + "PingResponse"},
      {"truncated", hex_reply("0a0561"), fault + "PingResponse"},
      {"no message",
       {{"messages", json::array()}},
       "status: Internal, message: \"Missing response message.\""},
  };
  // Replies are queued in table order, so the loop below meets each row's own answer.
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  Start({{"Ping", replies}});
  for (const auto& c : cases) {
    auto r = session_->ping();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error(), StartsWith(c.error_prefix)) << c.name;
  }
}

TEST_F(Calls, InvokeResultTakesBytesLossilyAndEventsInOrder) {
  json events = json::array();
  for (int i = 0; i < 3; ++i) events.push_back({{"message", "e" + std::to_string(i)}});
  Start({{"Invoke",
          {hex_reply("0a04616263ff"), json_reply(json::object()),
           json_reply({{"resultJson", "e30="}, {"events", events}})}}});
  auto bad = session_->invoke("m", "", "global", "{}");
  ASSERT_TRUE(bad.ok()) << bad.error();
  // The byte that is not valid UTF-8 becomes U+FFFD, which takes three bytes in UTF-8, and the
  // call still succeeds.
  EXPECT_EQ(bad->result_json, "abc\xEF\xBF\xBD");
  auto empty = session_->invoke("m", "", "global", "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->result_json, "");
  EXPECT_TRUE(empty->events.empty());
  auto full = session_->invoke("m", "", "global", "{}");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->result_json, "{}");
  ASSERT_EQ(full->events.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(full->events[i]["message"], "e" + std::to_string(i));
  EXPECT_FALSE(full->events[0].contains("operationId"));
}

TEST_F(Calls, ActiveOperationAbsentOrEmpty) {
  Start({{"GetActiveOperation", {hex_reply(""), hex_reply("0a00")}}});
  auto none = active_operation(session_->client(), "/w");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->dump(), R"({"active":false})");
  auto empty = active_operation(session_->client(), "/w");
  ASSERT_TRUE(empty.ok());
  // An operation that is present but empty still gives an object of six entries, against the
  // single "active" entry when it is absent.
  EXPECT_EQ(empty->size(), 6u);
}

json event_msg(const std::string& id, const std::string& text) {
  return {{"json", {{"operationId", id}, {"event", {{"message", text}}}}}};
}

TEST_F(Calls, StreamResults) {
  const json done_a = {{"json", {{"done", true}, {"resultJson", "eyJhIjoxfQ=="}}}};  // {"a":1}
  const json done_b = {{"json", {{"done", true}, {"resultJson", "YWJj/w=="}, {"error", "bad"}}}};
  // Lacks done, so its result and error are ignored wherever it stands in the stream.
  const json not_done = {{"json", {{"resultJson", "eA=="}, {"error", "ignored"}}}};
  // The rules behind the rows: result and error come from the latest message with done set, and
  // without one both are empty. A failing final status fails the call even after a done message,
  // and so does a message that cannot be decoded.
  struct Case {
    const char* name;
    json reply;
    std::string result_json, error;
    size_t events;
    std::string failure;  // prefix of the error text, when the call fails
  } cases[] = {
      {"events then done",
       {{"messages", {event_msg("op", "1"), event_msg("op", "2"), event_msg("op", "3"), done_a}}},
       "{\"a\":1}",
       "",
       3,
       ""},
      {"last done wins",
       {{"messages", {done_a, not_done, done_b}}},
       "abc\xEF\xBF\xBD",
       "bad",
       0,
       ""},
      {"no done", {{"messages", {event_msg("", "x"), not_done}}}, "", "", 1, ""},
      {"status after done",
       {{"messages", {event_msg("op", "1"), done_a}},
        {"status", {{"code", 14}, {"message", "gone"}}}},
       "",
       "",
       1,
       "status: Unavailable, message: \"gone\""},
      {"undecodable message",
       {{"messages", {event_msg("op", "1"), {{"hex", "0a01ff"}}, done_a}}},
       "",
       "",
       1,
       "status: Internal, message: \"failed to decode Protobuf message: RunOperationResponse"},
      {"unknown field and negative progress",
       {{"messages", {{{"hex", "0a026f704a01781a0d2a0b10ffffffffffffffffff01"}}, done_a}}},
       "{\"a\":1}",
       "",
       1,
       ""},
  };
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  Start({{"RunOperation", replies}});
  for (const auto& c : cases) {
    events_.clear();
    auto r = run_operation(session_->client(), "pull", "", "global", "{}", Collect());
    // Checked before the failure branch, because events that came ahead of a fault have already
    // been handed to the callback.
    EXPECT_EQ(events_.size(), c.events) << c.name;
    if (!c.failure.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.error(), StartsWith(c.failure)) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->result_json, c.result_json) << c.name;
    EXPECT_EQ(r->error, c.error) << c.name;
    // The name is a C string, so the string_view makes this compare text and not pointers. The
    // row's one event must show -1, not a huge unsigned number.
    if (std::string_view(c.name) == "unknown field and negative progress") {
      EXPECT_EQ(events_[0]["progress"]["current"], -1);
    }
  }
}

TEST_F(Calls, StreamEventsArriveInOrderWithOperationId) {
  // The last message carries an event and done together; its event must still arrive, which makes
  // three.
  Start({{"WatchOperation",
          {{{"messages",
             {event_msg("op-7", "a"),
              event_msg("", "b"),
              {{"json",
                {{"operationId", "op-7"}, {"event", {{"message", "c"}}}, {"done", true}}}}}}}}}});
  auto r = watch_operation(session_->client(), "/w", "op-7", Collect());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0]["operationId"], "op-7");
  // An id the server left empty is passed on as "", not filled in from the watched id.
  EXPECT_EQ(events_[1]["operationId"], "");
  EXPECT_EQ(events_[2]["message"], "c");
  EXPECT_EQ(LastRequestHex("WatchOperation"), "0a022f771204" + zub::testing::to_hex("op-7"));
}

TEST_F(Calls, UnprintableTokenIsRefusedBeforeSending) {
  Start(json::object());
  for (const std::string& token :
       std::vector<std::string>{"a\nb", "tab\there", "\x7f", "\xE4\xB8\xAD"}) {
    // set_token takes the text as it is; the refusal comes with the next call, worded like a
    // server status though no call reaches the server.
    session_->interceptor().set_token(token);
    auto r = session_->ping();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "status: Internal, message: \"invalid token metadata\", details: [], metadata: {}");
  }
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(Calls, ShutdownAcceptedRefusedOrAbsent) {
  Start({{"Shutdown",
          {json_reply({{"accepted", true}}),
           json_reply({{"accepted", false}}),
           hex_reply(""),
           {{"status", {{"code", 7}, {"message", "no"}}}}}}});
  EXPECT_TRUE(session_->shutdown("console 请求重启").ok());
  const std::string reason = "console 请求重启";
  // The length counts bytes, not characters: 8 for "console " and 3 for each of the four Chinese
  // characters make 20. A size below 128 fits the single length byte built here.
  EXPECT_EQ(LastRequestHex("Shutdown"),
            "0a" + zub::testing::to_hex(std::string(1, static_cast<char>(reason.size()))) +
                zub::testing::to_hex(reason));
  EXPECT_EQ(session_->shutdown("r").error(), "服务端拒绝了停止请求");
  // A reply of zero bytes leaves accepted at false, so it counts as a refusal like the explicit
  // one before it.
  EXPECT_EQ(session_->shutdown("r").error(), "服务端拒绝了停止请求");
  EXPECT_THAT(session_->shutdown("r").error(), StartsWith("status: PermissionDenied"));
}

TEST_F(Calls, SignInAndShutdownAreBoundedInTime) {
  Start({{"Authenticate", {{{"hang", true}}}}, {"Shutdown", {{{"hang", true}}}}});
  // Keeps the test quick: both scripted methods hang, so the time limit is what ends the calls.
  session_->set_call_time_limit(std::chrono::milliseconds(300));
  EXPECT_THAT(session_->authenticate("", "", "", false, false).error(),
              StartsWith("status: DeadlineExceeded"));
  EXPECT_THAT(session_->shutdown("r").error(), StartsWith("status: DeadlineExceeded"));
  EXPECT_EQ(session_->interceptor().token(), "");
}

TEST_F(Calls, ACallAfterTheServerWentAwayFailsWithAStatusText) {
  Start(json::object());
  ASSERT_TRUE(session_->ping().ok());
  server_->shutdown();
  auto r = session_->ping();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("status: "));
}

TEST_F(Calls, ACancelledCallEndsPromptly) {
  Start({{"RunOperation", {{{"messages", {event_msg("op", "1")}}, {"hang", true}}}}});
  // run_operation blocks this thread until the call ends, so the cancel has to come from another
  // one.
  std::thread canceller([this] {
    // A cancel issued before the call exists would find nothing to end, and the hanging call would
    // go on.
    server_->wait_until([](const auto& calls) { return !calls.empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_all_calls(/*refuse_new=*/false);
  });
  auto r = run_operation(session_->client(), "pull", "", "global", "{}", Collect());
  // Joined before the first ASSERT: returning early with a joinable thread would terminate the
  // process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("status: Cancelled"));
  // The cancel must reach the server as well, not just release the client.
  EXPECT_TRUE(server_->wait_until([](const auto& calls) { return calls[0].ended; }));
}

}  // namespace
}  // namespace zub::grpc
