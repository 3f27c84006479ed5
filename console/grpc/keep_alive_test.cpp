// The keep-alive against a real server, with a short interval in place of the
// product's twenty seconds.
#include <gtest/gtest.h>
#include <spawn.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "console/grpc/channel.h"
#include "testing/fake_zub_server/fake_zub_server.h"

extern char** environ;

namespace zub::grpc {
namespace {

using json = nlohmann::json;
using zub::testing::FakeServerOptions;
using zub::testing::FakeZubServer;
using zub::testing::RecordedCall;

constexpr std::chrono::milliseconds kInterval{300};

// Each test scripts how the fake server treats the KeepAlive call, then drives a real session
// against it and checks what the server recorded. A null reply leaves the call unscripted. The
// short interval is set before the keep-alive starts.
class KeepAliveTest : public ::testing::Test {
 protected:
  void Start(json keep_alive_reply) {
    json calls = json::object();
    if (!keep_alive_reply.is_null()) calls["KeepAlive"] = {keep_alive_reply};
    server_ = std::make_unique<FakeZubServer>(zub::testing::scripted({{"calls", calls}}));
    auto session = connect_channel(server_->endpoint(), "", "", false);
    ASSERT_TRUE(session.ok()) << session.error();
    session_ = std::move(*session);
    session_->set_keep_alive_interval(kInterval);
  }

  // Waits until a single KeepAlive stream has carried at least n messages; messages spread over
  // several streams do not add up.
  bool WaitForMessages(size_t n) {
    return server_->wait_until([n](const std::vector<RecordedCall>& calls) {
      for (const auto& c : calls) {
        if (c.method == "KeepAlive" && c.requests.size() >= n) return true;
      }
      return false;
    });
  }

  // Also checks that exactly one stream was opened. The empty record returned otherwise lets the
  // test go on to report its own failures.
  RecordedCall KeepAliveCall() {
    auto calls = server_->calls("KeepAlive");
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? RecordedCall{} : calls.front();
  }

  // Declared before session_, so it is destroyed after it and the session closes against a server
  // that is still there.
  std::unique_ptr<FakeZubServer> server_;
  std::unique_ptr<Session> session_;
};

TEST_F(KeepAliveTest, SendsAtOnceThenOneIntervalAfterEachAnswer) {
  Start(nullptr);  // the fake answers every message at once
  session_->start_keep_alive();
  // The second start must have no effect; KeepAliveCall() would count an extra stream.
  session_->start_keep_alive();
  ASSERT_TRUE(WaitForMessages(3));
  const RecordedCall call = KeepAliveCall();
  // The request is serialized once per stream, so the messages must not differ in a single byte.
  for (const auto& bytes : call.requests) {
    EXPECT_EQ(zub::testing::to_hex(bytes), "0a0b7a75622d636f6e736f6c651203776562");
  }
  // Just the first three messages are certain to be there, which gives two gaps to measure.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(call.request_times_ms[i] - call.request_times_ms[i - 1], kInterval.count());
  }
}

TEST_F(KeepAliveTest, IntervalCountsFromTheAnswer) {
  Start({{"per_request", {{"delay_ms", 200}, {"messages", {{{"json", json::object()}}}}}}});
  session_->start_keep_alive();
  ASSERT_TRUE(WaitForMessages(2));
  const RecordedCall call = KeepAliveCall();
  // The pause starts when the answer arrives: 200 ms until the answer plus 300 ms of waiting puts
  // at least 500 ms between the messages. Counting from the sending would give about 300.
  EXPECT_GE(call.request_times_ms[1] - call.request_times_ms[0], kInterval.count() + 200);
}

TEST_F(KeepAliveTest, ServerThatNeverAnswersGetsOneMessage) {
  Start({{"messages", json::array()}, {"per_request", {{"delay_ms", 60000}}}});
  session_->start_keep_alive();
  ASSERT_TRUE(WaitForMessages(1));
  // Three intervals, 900 ms, would be room for more messages if the sender did not wait for an
  // answer.
  std::this_thread::sleep_for(kInterval * 3);
  EXPECT_EQ(KeepAliveCall().requests.size(), 1u);
}

TEST_F(KeepAliveTest, EndsWithTheStreamAndIsNotStartedAgain) {
  // A stream closed with OK and one that failed must be treated alike: neither is opened again.
  for (const json& status : {json{{"code", 0}}, json{{"code", 14}, {"message", "bye"}}}) {
    Start({{"per_request", {{"messages", {{{"json", json::object()}}}}}},
           {"end_after_requests", 1},
           {"status", status}});
    session_->start_keep_alive();
    ASSERT_TRUE(
        server_->wait_until([](const auto& calls) { return !calls.empty() && calls[0].ended; }));
    std::this_thread::sleep_for(kInterval * 2);
    session_->start_keep_alive();
    // The ping shows that the connection still works, so the absence of a second stream is not due
    // to a dead server.
    EXPECT_TRUE(session_->ping().ok());
    EXPECT_EQ(server_->calls("KeepAlive").size(), 1u);
  }
}

TEST_F(KeepAliveTest, StreamKeepsTheTokenItOpenedWith) {
  Start(nullptr);
  session_->interceptor().set_token("first");
  session_->start_keep_alive();
  ASSERT_TRUE(WaitForMessages(1));
  session_->interceptor().set_token("second");
  // The second message leaves after the token was changed, yet on the stream that was opened with
  // the old one.
  ASSERT_TRUE(WaitForMessages(2));
  EXPECT_EQ(KeepAliveCall().header("x-zub-token"), "first");
}

TEST_F(KeepAliveTest, StopEndsTheStreamInTheMiddleOfAWait) {
  Start(nullptr);
  // Long enough that the stream can only end in time through the stop, not because the wait ran
  // out.
  session_->set_keep_alive_interval(std::chrono::minutes(10));
  session_->start_keep_alive();
  ASSERT_TRUE(WaitForMessages(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Well before the ten-minute wait would end.
  session_->stop_keep_alive();
  EXPECT_TRUE(server_->wait_until([](const auto& calls) { return calls[0].ended; }));
  session_->start_keep_alive();  // the handle stays: no second task
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_->calls("KeepAlive").size(), 1u);
}

TEST_F(KeepAliveTest, DroppingTheSessionEndsTheStreamAndTheTunnel) {
  Start(nullptr);
  session_->start_keep_alive();
  ASSERT_TRUE(WaitForMessages(1));
  pid_t tunnel = 0;
  char sleep_arg0[] = "sleep", sleep_arg1[] = "600";
  char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&tunnel, "sleep", nullptr, nullptr, argv, environ), 0);
  // The sleeping process takes the place of the tunnel's SSH client. It would run for 600 seconds,
  // so its end during the test has to come from the session being dropped.
  session_->set_tunnel(ChildProcess(tunnel));
  session_.reset();
  EXPECT_TRUE(server_->wait_until([](const auto& calls) { return calls[0].ended; }));
  // Killed and reaped: the process id no longer exists, not even as a zombie.
  EXPECT_EQ(kill(tunnel, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace zub::grpc
