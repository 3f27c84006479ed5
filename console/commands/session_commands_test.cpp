// The session commands through the headless command driver against a real
// fake Zub server: connect, sign in, operations and their events, stop.
#include "console/commands/session_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "console/auth_log.h"
#include "console/commands/command_driver.h"
#include "testing/fake_zub_server/fake_zub_server.h"

namespace zub::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zub::testing::FakeZubServer;

// Builds the script entry for one call answered by a single message: `{"a": 1}` becomes
// `{"messages": [{"json": {"a": 1}}]}`. A method's list in the script holds such entries, and
// successive calls to that method take them in order.
json json_reply(json message) { return {{"messages", {{{"json", std::move(message)}}}}}; }

// Gives each test its own home directory, fake server and command driver. A test first calls Serve
// with a script, then runs commands by name through Call, and afterwards looks at three places:
// the driver's state and emitted events, the calls the server recorded, and the auth log under the
// home directory.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time apart, and the test name keeps tests
    // within one process apart, as in "zub-cmd-4242-VersionGate".
    home_ = fs::temp_directory_path() /
            ("zub-cmd-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    setenv("ZUB_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // The client side goes first, while the server it talks to still exists. The directory is
    // removed last because commands write their log into it.
    driver_.reset();
    server_.reset();
    unsetenv("ZUB_HOME");
    fs::remove_all(home_);
  }

  // Replaces any earlier server. The new one is built before the old one is destroyed, so its port
  // differs, and arguments made by ConnectArgs before this call no longer point at the current
  // server.
  void Serve(json script) {
    server_ = std::make_unique<FakeZubServer>(zub::testing::scripted(std::move(script)));
  }

  // Reads the port when called, so Serve has to come first. TLS is off and the SSH fields are
  // empty, which means a test that changes only the kind or the host meets the checks for exactly
  // those gaps.
  json ConnectArgs(const std::string& kind = "remote", const std::string& host = "127.0.0.1") {
    return {{"kind", kind},       {"host", host},  {"port", server_ ? server_->port() : 1},
            {"sshHost", ""},      {"sshUser", ""}, {"tls", false},
            {"tlsServerName", ""}};
  }

  // Returns only the command's result. Events emitted during the call are collected by the
  // driver's app and read from there with `events()`.
  CommandResult Call(const std::string& name, const json& args = json::object()) {
    return driver_->call(name, args).result;
  }

  // The blanks around the email are deliberate input: the log must still report it as set. The
  // remember and retain flags differ, so a mix-up of the two would show in the logged start line.
  json SignInArgs(const std::string& password = "s3cret") {
    return {{"email", " a@b.c "},
            {"password", password},
            {"totp", "123456"},
            {"rememberDevice", false},
            {"retainPassword", true}};
  }

  // The auth log's lines without their time stamp and pid.
  std::vector<std::string> AuthLog() {
    // A missing log file gives an empty list, since the first getline fails at once.
    std::ifstream in(home_ / "logs" / "auth.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" console ");
      // The 9 is the length of " console " with both blanks. A line without that marker is kept
      // whole, so a raw line break written into the log shows up as an extra, unexpected entry
      // instead of vanishing.
      lines.push_back(at == std::string::npos ? line : line.substr(at + 9));
    }
    return lines;
  }

  fs::path home_;
  std::unique_ptr<FakeZubServer> server_;
  // Built together with the fixture, before SetUp sets ZUB_HOME. The tests find the log under
  // `home_`, so the commands must look the directory up later, when they run.
  std::unique_ptr<CommandDriver> driver_ = std::make_unique<CommandDriver>();
};

// Follows one session from connect to disconnect: the unlocked flag, the control token and the
// keep-alive all change at sign-in, and the test checks each on both the console's and the
// server's side.
TEST_F(SessionCommands, ConnectSignInAndRunAnOperationWhoseEventsComeFirst) {
  // Three progress messages, each with a 20 ms delay, so that they reach the console as a stream
  // over time and not in one burst.
  json events = json::array();
  for (int i = 1; i <= 3; ++i) {
    events.push_back({{"json",
                       {{"operationId", "op-1"},
                        {"event",
                         {{"message", "step " + std::to_string(i)},
                          {"progress", {{"phase", "p"}, {"current", i}, {"total", 3}}}}}}},
                      {"delay_ms", 20}});
  }
  // The closing message has `done` and a result but no `event`, so it ends the stream and must not
  // be emitted as a fourth event. Its result travels encoded; the command hands it on as plain
  // JSON text.
  events.push_back(
      {{"json", {{"operationId", "op-1"}, {"done", true}, {"resultJson", "eyJvayI6dHJ1ZX0="}}}});
  Serve({{"unlocked", true},
         {"calls",
          {{"Authenticate", {json_reply({{"unlocked", true}, {"controlToken", "tok"}})}},
           {"RunOperation", {{{"messages", events}}}}}}});

  auto ping = Call("connect_target", ConnectArgs());
  ASSERT_TRUE(ping.ok()) << ping.error();
  // The scripted server is unlocked from the start, yet connecting reports false. The flag turns
  // true only with the sign-in below. The comparison is of the dumped text, so the order of the
  // keys matters too.
  EXPECT_EQ(ping->dump(),
            R"({"version":"1.13.99","instance_id":"fake-zub-server","unlocked":false})");
  EXPECT_FALSE(driver_->state().target.lock()->value().unlocked);

  auto auth = Call("authenticate", SignInArgs());
  ASSERT_TRUE(auth.ok()) << auth.error();
  EXPECT_EQ((*auth)["unlocked"], true);
  EXPECT_TRUE(driver_->state().target.lock()->value().unlocked);

  auto result = Call("run_operation", {{"operation", "pull"},
                                       {"projectRoot", "/w"},
                                       {"workspacePlane", "local"},
                                       {"payloadJson", "{}"},
                                       {"actionKey", "sync:pull:dev"}});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["result_json"], R"({"ok":true})");
  EXPECT_EQ((*result)["error"], "");
  const auto emitted = driver_->app().events();
  ASSERT_EQ(emitted.size(), 3u);  // all of them before the answer
  // The message and `operationId` come from the server, while `actionKey`, `projectRoot` and
  // `operation` are copied from the command's arguments, which lets a listener match an event to
  // the request that caused it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(emitted[i].name, "operation-event");
    EXPECT_EQ(emitted[i].payload["message"], "step " + std::to_string(i + 1));
    EXPECT_EQ(emitted[i].payload["actionKey"], "sync:pull:dev");
    EXPECT_EQ(emitted[i].payload["projectRoot"], "/w");
    EXPECT_EQ(emitted[i].payload["operation"], "pull");
    EXPECT_EQ(emitted[i].payload["operationId"], "op-1");
  }

  // The operation carried the token; the keep-alive runs with it too.
  ASSERT_TRUE(server_->wait_until([](const auto& calls) {
    for (const auto& c : calls) {
      if (c.method == "KeepAlive" && !c.requests.empty()) return true;
    }
    return false;
  }));
  EXPECT_EQ(server_->calls("RunOperation")[0].header("x-zub-token"), "tok");
  EXPECT_EQ(server_->calls("KeepAlive")[0].header("x-zub-token"), "tok");
  // The token is part of the answer to Authenticate, so that request itself cannot carry it and
  // the header must be absent, not empty.
  EXPECT_EQ(server_->calls("Authenticate")[0].header("x-zub-token"), std::nullopt);

  const auto log = AuthLog();
  // One sign-in writes two lines, a start and an outcome. Connecting, running the operation and
  // the keep-alive add nothing to this log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            "authenticate: start email_set=true password_set=true totp_set=true remember=false "
            "retain=true");
  EXPECT_EQ(log[1], "authenticate: success");

  // Disconnect ends the keep-alive stream at once.
  EXPECT_EQ(*Call("disconnect"), json(nullptr));
  EXPECT_TRUE(server_->wait_until([](const auto& calls) {
    for (const auto& c : calls) {
      if (c.method == "KeepAlive") return c.ended;
    }
    return false;
  }));
  EXPECT_EQ(Call("ping_server").error(), "尚未连接");
  // With nothing left to close, a second disconnect still succeeds with null, whereas a ping in
  // the same state is an error.
  EXPECT_EQ(*Call("disconnect"), json(nullptr));
}

// Runs five sign-ins against four scripted replies; the first is refused before it reaches the
// server and uses none up. The first two replies say `unlocked: true` but also carry `need2fa` or
// an error, and these win: the log shows "need 2FA" and "rejected", and no keep-alive starts.
TEST_F(SessionCommands, SignInOutcomesAreLoggedWithSecretsRedacted) {
  Serve({{"calls",
          {{"Authenticate",
            {json_reply({{"unlocked", true}, {"need2fa", true}}),
             json_reply({{"unlocked", true}, {"error", "bad password=hunter2 \nforged line"}}),
             json_reply({{"unlocked", false}}),
             {{"status", {{"code", 16}, {"message", "CONSOLE_UNLOCK_ totp=654321"}}}}}}}}});
  // Without a connection the log gets the rejection alone, with no start line before it. That is
  // why nine lines are expected below and not ten.
  EXPECT_EQ(Call("authenticate", SignInArgs()).error(), "尚未连接");
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  ASSERT_TRUE(Call("authenticate", SignInArgs()).ok());
  // The email of two blanks is logged as `email_set=false`, the password of one blank as
  // `password_set=true`: blanks can be part of a password. The server's refusal is not a command
  // failure, so the result is still ok.
  ASSERT_TRUE(Call("authenticate", {{"email", "  "},
                                    {"password", " "},
                                    {"totp", ""},
                                    {"rememberDevice", true},
                                    {"retainPassword", false}})
                  .ok());
  ASSERT_TRUE(Call("authenticate", SignInArgs()).ok());
  // The fourth reply is a gRPC status and not an answer, so this time the command itself fails and
  // the log says "transport error".
  auto failed = Call("authenticate", SignInArgs());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), StartsWith("status: Unauthenticated, message: \"CONSOLE_UNLOCK_"));
  // The server's line break appears as a backslash and an "n", so "forged line" stays inside the
  // entry it belongs to and cannot pass for an entry of its own.
  EXPECT_EQ(AuthLog(), (std::vector<std::string>{
                           "authenticate: rejected: 尚未连接",
                           "authenticate: start email_set=true password_set=true totp_set=true "
                           "remember=false retain=true",
                           "authenticate: need 2FA",
                           "authenticate: start email_set=false password_set=true totp_set=false "
                           "remember=true retain=false",
                           "authenticate: rejected: bad password=[redacted] \\nforged line",
                           "authenticate: start email_set=true password_set=true totp_set=true "
                           "remember=false retain=true",
                           "authenticate: not unlocked",
                           "authenticate: start email_set=true password_set=true totp_set=true "
                           "remember=false retain=true",
                           "authenticate: transport error: status: Unauthenticated, message: "
                           "\"CONSOLE_UNLOCK_ totp=[redacted]\", details: [], metadata: {}",
                       }));
  // Neither the refused nor the 2FA answer started a keep-alive.
  EXPECT_TRUE(server_->calls("KeepAlive").empty());
}

TEST_F(SessionCommands, ServerTextsReachTheLogRedactedAndShort) {
  // A server that echoes the secret in its status text and in its answer,
  // and one that answers with a megabyte of text.
  const std::string echoed = R"(rejected {"password": "hunter2"} and password="two words")";
  Serve({{"calls",
          {{"Authenticate",
            {{{"status", {{"code", 16}, {"message", echoed}}}},
             json_reply({{"unlocked", false}, {"error", echoed}}),
             json_reply({{"unlocked", false}, {"error", std::string(1 << 20, 'e')}})}}}}});
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  EXPECT_FALSE(Call("authenticate", SignInArgs()).ok());
  EXPECT_TRUE(Call("authenticate", SignInArgs()).ok());
  EXPECT_TRUE(Call("authenticate", SignInArgs()).ok());
  const auto log = AuthLog();
  // Three sign-ins with two lines each, so the outcomes are at the odd indexes 1, 3 and 5.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1], R"(authenticate: transport error: status: Unauthenticated, message: "rejected )"
                    R"({\"password\": \"[redacted]\"} and password=\"[redacted]\"", details: [], )"
                    "metadata: {}");
  EXPECT_EQ(
      log[3],
      R"(authenticate: rejected: rejected {"password": "[redacted]"} and password="[redacted]")");
  for (const auto& line : log) {
    for (const char* secret : {"hunter2", "two", "words"}) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
    }
  }
  // The reply's error is 1048576 bytes long. The logged line must stay below twice the limit for
  // one part, which leaves room for the fixed text around it, and must end up with a note of how
  // much was cut.
  EXPECT_LT(log[5].size(), 2 * console::kAuthLogPartLimit);
  EXPECT_THAT(log[5], HasSubstr(" bytes cut]"));
}

// A hostile or careless server's failed sign-in, sent by a real gRPC server
// and logged by the real command: the status text, its metadata and its
// details, and the answer's error text. The status text quotes the message,
// so a tab becomes "\t" there; redaction has to see the tab.
TEST_F(SessionCommands, NoSecretOfAFailedSignInReachesTheLog) {
  // `name` only labels failures, and `secrets` lists the pieces that must not occur in the log
  // line. The expected `line` is compared in full, so text that is not secret has to survive as
  // well.
  struct Case {
    const char* name;
    json reply;
    std::vector<std::string> secrets;
    std::string line;  // the log line after "authenticate: "
  };
  // Code 16 is gRPC's UNAUTHENTICATED. Trailers arrive at the client as metadata, and the details
  // are given in hex so that a case can send arbitrary bytes.
  const auto status = [](const std::string& message, json trailers = json::object(),
                         const std::string& details_hex = "") {
    return json{{"status",
                 {{"code", 16},
                  {"message", message},
                  {"trailers", std::move(trailers)},
                  {"details_hex", details_hex}}}};
  };
  // The other route into the log: a successful call whose answer holds an error. Its text is
  // logged without the surrounding quotes and escapes that the status form adds.
  const auto rejected = [](const std::string& error) {
    return json_reply({{"unlocked", false}, {"error", error}});
  };
  const std::string failed = "transport error: status: Unauthenticated, message: ";
  const std::string no_more = ", details: [], metadata: {}";
  // The expected lines are raw strings, so `\t` there is a backslash and a "t". In the first case
  // a real tab ends the bare value `pw-tab`, and the quoted `otp tab` runs to its closing quote,
  // giving `password=[redacted]\ttotp=\"[redacted]\"`. In the "ampersand" case the `&` is
  // swallowed with the value before it. Where a secret key holds an object or array, one
  // `[redacted]` without quotes replaces the whole of it, so brackets inside quoted text must not
  // end it early.
  const Case cases[] = {
      // A blank before a quoted secret, as the server sent it: after a bare
      // value, or between the separator and the quote.
      {"tab",
       status("password=pw-tab\ttotp=\"otp tab\""),
       {"pw-tab", "otp tab"},
       failed + R"("password=[redacted]\ttotp=\"[redacted]\"")" + no_more},
      {"LF",
       status("password=pw-lf\nsession=\"sess lf\""),
       {"pw-lf", "sess lf"},
       failed + R"("password=[redacted]\nsession=\"[redacted]\"")" + no_more},
      {"CR",
       status("password=pw-cr\rtotp=\"otp cr\""),
       {"pw-cr", "otp cr"},
       failed + R"("password=[redacted]\rtotp=\"[redacted]\"")" + no_more},
      {"CRLF",
       status("password=pw-crlf\r\ntotp=\"otp crlf\""),
       {"pw-crlf", "otp crlf"},
       failed + R"("password=[redacted]\r\ntotp=\"[redacted]\"")" + no_more},
      {"vertical tab",
       status("password=pw-vt\vtotp:\v\"otp vt\""),
       {"pw-vt", "otp vt"},
       failed + R"("password=[redacted]\u{b}totp:\u{b}\"[redacted]\"")" + no_more},
      {"form feed",
       status("password=pw-ff\ftotp:\f\"otp ff\""),
       {"pw-ff", "otp ff"},
       failed + R"("password=[redacted]\u{c}totp:\u{c}\"[redacted]\"")" + no_more},
      {"next line",
       status("password=pw-nel\u0085totp:\u0085\"otp nel\""),
       {"pw-nel", "otp nel"},
       failed + R"("password=[redacted]\u{85}totp:\u{85}\"[redacted]\"")" + no_more},
      {"line separator",
       status("password=pw-ls\u2028totp:\u2028\"otp ls\""),
       {"pw-ls", "otp ls"},
       failed + R"("password=[redacted]\u{2028}totp:\u{2028}\"[redacted]\"")" + no_more},
      {"blank after the separator",
       status("totp:\t\"otp sep\""),
       {"otp sep"},
       failed + R"("totp:\t\"[redacted]\"")" + no_more},
      // A value without quotes ends at the next secret key.
      {"ampersand",
       status("password=pw-amp&totp=\"otp amp\""),
       {"pw-amp", "otp amp"},
       failed + R"("password=[redacted]totp=\"[redacted]\"")" + no_more},
      // Key spellings: case and '_' / '-' do not matter.
      {"camel case",
       status(R"({"accessToken": "tok camel", "refreshToken": "ref camel"})"),
       {"tok camel", "ref camel"},
       failed + R"("{\"accessToken\": \"[redacted]\", \"refreshToken\": \"[redacted]\"}")" +
           no_more},
      {"dashes",
       status("access-token: tok-dash\tTwo-Factor-Remember=rem-dash"),
       {"tok-dash", "rem-dash"},
       failed + R"("access-token: [redacted]\tTwo-Factor-Remember=[redacted]")" + no_more},
      {"spellings in an answer",
       rejected(R"({"accessToken": "tok answer", "x-refresh-token": "ref answer"})"),
       {"tok answer", "ref answer"},
       R"(rejected: {"accessToken": "[redacted]", "x-refresh-token": "[redacted]"})"},
      // Objects and arrays are redacted whole, quotes and escapes inside.
      {"object",
       status(R"({"session": {"id": "sid-obj", "token": "tok obj"}, "ok": 1})"),
       {"sid-obj", "tok obj"},
       failed + R"("{\"session\": [redacted], \"ok\": 1}")" + no_more},
      {"array",
       status(R"({"password": ["pw arr1", "pw arr2"]})"),
       {"pw arr1", "pw arr2"},
       failed + R"("{\"password\": [redacted]}")" + no_more},
      {"closers in quotes",
       status(R"({"session": {"note": "a } ] \" b", "token": "tok quoted"}, "ok": 1})"),
       {"tok quoted"},
       failed + R"("{\"session\": [redacted], \"ok\": 1}")" + no_more},
      {"object in an answer",
       rejected(R"({"password": {"old": "pw old", "new": ["pw new"]}})"),
       {"pw old", "pw new"},
       R"(rejected: {"password": [redacted]})"},
      // Metadata: secret keys by the same rule and by the usual header names.
      {"metadata",
       status("locked", {{"authorization", "Bearer bearer-tok"},
                         {"x-access-token", "xat-tok"},
                         {"cookie", "sid=cookie-val"},
                         {"x-api-secret", "key-val"},
                         {"x-user-password", "md-pw"},
                         {"x-session-id", "md-sess"},
                         {"x-reason", "locked"}}),
       {"bearer-tok", "xat-tok", "cookie-val", "key-val", "md-pw", "md-sess"},
       failed + R"("locked", details: [], metadata: {"authorization": "[redacted]", )"
                R"("cookie": "[redacted]", "x-access-token": "[redacted]", )"
                R"("x-api-secret": "[redacted]", "x-reason": "locked", )"
                R"("x-session-id": "[redacted]", "x-user-password": "[redacted]"})"},
      {"metadata value with a secret of its own",
       status("locked", {{"x-note-bin", "password=pw-bin\ttotp=\"otp bin\""}}),
       {"pw-bin", "otp bin"},
       failed +
           R"("locked", details: [], metadata: {"x-note-bin": "password=[redacted]\ttotp=\"[redacted]\""})"},
      // The details are the server's bytes as numbers: "password=pw-det".
      {"details",
       status("locked", json::object(), zub::testing::to_hex("password=pw-det")),
       {"112, 119, 45, 100, 101, 116"},
       failed + R"("locked", details: [redacted], metadata: {})"},
  };
  // The replies go out in the order of the calls, so the loop below must sign in exactly once per
  // case and in the same order; otherwise the log lines would be compared with the wrong cases.
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  Serve({{"calls", {{"Authenticate", replies}}}});
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  for (const auto& c : cases) {
    // A status fails the command; an answer with an error is its result.
    EXPECT_EQ(Call("authenticate", SignInArgs()).ok(), !c.reply.contains("status")) << c.name;
  }

  const auto log = AuthLog();
  // Must hold before the indexing below. A raw line feed in an entry would split it in two, and
  // this count would fail first.
  ASSERT_EQ(log.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Case `i` owns lines `2 * i` (start) and `2 * i + 1` (outcome), so case 3 is checked against
    // `log[7]`.
    const std::string& line = log[2 * i + 1];
    EXPECT_EQ(line, "authenticate: " + c.line) << c.name;
    // Repeats the point of the full comparison on purpose: if an expected line were ever edited to
    // contain a secret, this search would still fail.
    for (const auto& secret : c.secrets) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(secret))) << c.name;
    }
    // Control characters stay escaped: one call, one line.
    for (const char ch : line) {
      // The cast matters. Bytes of multi-byte UTF-8 characters are 0x80 and above, and where
      // `char` is signed they would be negative and fail the comparison.
      EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name;
    }
    // In UTF-8 these separators consist of bytes above 0x20, so the loop before this one lets them
    // through and they need a search of their own.
    for (const char* separator : {"\u0085", "\u2028", "\u2029"}) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(separator))) << c.name;
    }
  }
}

// Compares the console's version, 1.13.99, with the one the server reports, and checks that a
// refusal leaves neither a session nor a target behind.
TEST_F(SessionCommands, VersionGate) {
  // A leading "v" and a "-dev" suffix do not count, so "v1.13.99-dev" matches 1.13.99. A newer
  // server (1.14.0) is refused with advice to update the console. An older one (1.12.0) is refused
  // with a text that depends on the kind. "nightly" cannot be compared and is refused too.
  struct Case {
    std::string kind, version, error;
  } cases[] = {
      {"remote", "v1.13.99-dev", ""},
      {"remote", "1.14.0", "Zub Console 1.13.99 低于目标服务 1.14.0，拒绝连接。请先更新 Console"},
      {"remote", "1.12.0",
       "远程直连没有安装通道，请改用 SSH 连接完成运行时升级：Console 1.13.99 / 服务 1.12.0"},
      {"direct", "1.12.0", "目标运行时初始化后仍未与 Console 对齐：Console 1.13.99 / 服务 1.12.0"},
      {"remote", "nightly", "无法比较版本：Console 1.13.99 / zub-server nightly"},
  };
  for (const auto& c : cases) {
    Serve({{"version", c.version}});
    auto r = Call("connect_target", ConnectArgs(c.kind));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      // This live session stays open into the next case. There the refusal has to clear it, so the
      // null checks also prove that a failed connect drops an earlier connection.
      EXPECT_NE(*driver_->state().session.lock(), nullptr);
    } else {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(*driver_->state().session.lock(), nullptr);
      EXPECT_FALSE(driver_->state().target.lock()->has_value());
    }
  }
}

// Walks through the checks made before any traffic: the TLS rule for "remote" and "direct", then
// the separate failures of "local" and "ssh".
TEST_F(SessionCommands, DirectConnectionsNeedTlsBeyondLoopback) {
  Serve(json::object());
  // Opens a working session first; without it the null check in the loop would pass trivially.
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  for (const std::string kind : {"remote", "Remote", "direct"}) {
    EXPECT_EQ(Call("connect_target", ConnectArgs(kind, "10.0.0.5")).error(),
              "远程直连必须启用 TLS；也可以改用 SSH 隧道")
        << kind;
    EXPECT_EQ(*driver_->state().session.lock(), nullptr);  // the old connection is gone
  }
  // Loopback padded with blanks passes the rule; the endpoint keeps the blanks.
  EXPECT_EQ(Call("connect_target", ConnectArgs("remote", " localhost ")).error(), "invalid URI");
  // "local" and "ssh" obey no TLS rule: they fail later, at steps of their own.
  driver_->app().set_resource_dir(home_ / "no-bundle");
  EXPECT_THAT(Call("connect_target", ConnectArgs("local", "10.0.0.5")).error(),
              StartsWith("读取内置运行时清单 "));
  // ConnectArgs leaves `sshHost` empty, and that is what is reported here, not the host outside
  // loopback.
  EXPECT_EQ(Call("connect_target", ConnectArgs("ssh", "10.0.0.5")).error(), "请填写 SSH 主机");
}

// Connecting reports the server as locked although the script says unlocked; the ping then brings
// the true value into both its result and the stored target.
TEST_F(SessionCommands, PingRefreshesTheTarget) {
  Serve({{"unlocked", true}});
  auto connected = Call("connect_target", ConnectArgs());
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ((*connected)["unlocked"], false);
  auto ping = Call("ping_server");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ((*ping)["unlocked"], true);
  EXPECT_TRUE(driver_->state().target.lock()->value().unlocked);
}

// The server refuses the first stop and accepts the second. The ping between them proves that the
// refused stop left the session usable.
TEST_F(SessionCommands, StopRefusedKeepsTheSessionAcceptedDropsIt) {
  Serve({{"calls",
          {{"Shutdown", {json_reply({{"accepted", false}}), json_reply({{"accepted", true}})}}}}});
  const json invoke = {{"method", "m"},
                       {"projectRoot", ""},
                       {"workspacePlane", "global"},
                       {"payloadJson", "{}"},
                       {"actionKey", ""}};
  // Fails before any request is sent, so the refusal is still the first scripted reply for the
  // next stop.
  EXPECT_EQ(Call("stop_service").error(), "尚未连接");
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  EXPECT_EQ(Call("stop_service").error(), "服务端拒绝了停止请求");
  EXPECT_TRUE(Call("ping_server").ok());
  EXPECT_EQ(*Call("stop_service"), json(nullptr));
  // Acceptance has the effect of a disconnect: the next command is told there is no connection,
  // without trying the server.
  EXPECT_EQ(Call("invoke_method", invoke).error(), "尚未连接");
  EXPECT_FALSE(driver_->state().target.lock()->has_value());
  // The recorded request is the serialized protobuf message. The first two bytes are the field's
  // tag and its length, 20 here, since the text takes 20 bytes in UTF-8. The offset holds only
  // while the text stays under 128 bytes, because a longer length needs a second byte.
  EXPECT_EQ(server_->calls("Shutdown")[0].requests[0].substr(2), "console 请求重启");
}

// Invoke answers once, with the events inside the answer, unlike an operation's stream. The events
// must still be emitted in their order and labelled from the arguments, with the method's name in
// the `operation` field.
TEST_F(SessionCommands, InvokeEmitsTheAnswersEventsUnderTheMethodName) {
  Serve(
      {{"calls",
        {{"Invoke",
          {json_reply({{"resultJson", "e30="},
                       {"events", {{{"message", "a"}, {"scope", "s"}}, {{"message", "b"}}}}})}}}}});
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  // The payload "{" is not complete JSON, and the call succeeds all the same: the console does not
  // refuse it before sending.
  auto r = Call("invoke_method", {{"method", "list_projects"},
                                  {"projectRoot", "/p"},
                                  {"workspacePlane", "global"},
                                  {"payloadJson", "{"},
                                  {"actionKey", "k"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"result_json":"{}","error":""})");
  const auto emitted = driver_->app().events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].payload["message"], "a");
  EXPECT_EQ(emitted[1].payload["message"], "b");
  for (const auto& e : emitted) {
    EXPECT_EQ(e.payload["operation"], "list_projects");
    EXPECT_EQ(e.payload["actionKey"], "k");
    EXPECT_EQ(e.payload["projectRoot"], "/p");
    // The answer names no operation, so the key is left out altogether and not sent as an empty
    // string.
    EXPECT_FALSE(e.payload.contains("operationId"));
  }
}

// Covers the two commands that look at an operation somebody else may have started: asking which
// one is active, and following its events.
TEST_F(SessionCommands, ObservationCommands) {
  Serve({{"calls",
          {{"GetActiveOperation",
            {json_reply(json::object()), json_reply({{"operation",
                                                      {{"active", true},
                                                       {"operationId", "op-9"},
                                                       {"operation", "push"},
                                                       {"clientId", "cli"},
                                                       {"facade", "tui"},
                                                       {"startedAtUnixMs", "1700"}}}})}},
           {"WatchOperation",
            {{{"messages",
               {{{"json", {{"operationId", "op-9"}, {"event", {{"message", "x"}}}}}},
                {{"json", {{"done", true}, {"error", "failed"}}}}}}}}}}}});
  // One argument object serves both commands, so keys that a command does not use must not make it
  // fail; the error has to be the missing connection.
  for (const char* name : {"get_active_operation", "watch_operation"}) {
    EXPECT_EQ(
        Call(name, {{"projectRoot", ""}, {"operationId", ""}, {"actionKey", ""}, {"operation", ""}})
            .error(),
        "尚未连接");
  }
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  // An empty answer from the server means that nothing runs. The result then holds `active` alone,
  // without empty fields for the rest.
  EXPECT_EQ(Call("get_active_operation", {{"projectRoot", "/w"}})->dump(), R"({"active":false})");
  auto active = Call("get_active_operation", {{"projectRoot", "/w"}});
  ASSERT_TRUE(active.ok());
  // The script gives the time as the string "1700", the form protobuf JSON uses for 64-bit
  // integers; the command's result has it as a number.
  EXPECT_EQ((*active)["startedAtUnixMs"], 1700);
  EXPECT_EQ((*active)["clientId"], "cli");
  auto watched = Call("watch_operation", {{"projectRoot", "/w"},
                                          {"operationId", "op-9"},
                                          {"actionKey", "k2"},
                                          {"operation", "label"}});
  // The operation failed, but watching it succeeded, so the command is ok and the failure is in
  // the result's `error` field.
  ASSERT_TRUE(watched.ok()) << watched.error();
  EXPECT_EQ((*watched)["error"], "failed");
  const auto emitted = driver_->app().events();
  ASSERT_EQ(emitted.size(), 1u);
  // The label is the one passed by the caller. The server called this operation "push" in its
  // earlier answer, and that name is not used here.
  EXPECT_EQ(emitted[0].payload["operation"], "label");
  EXPECT_EQ(emitted[0].payload["operationId"], "op-9");
}

// Keeps one operation's stream hanging while other commands run, then disconnects and at last
// stops the server, checking at each stage what happens to the first operation.
TEST_F(SessionCommands, ALongOperationBlocksNoOtherCommandAndOutlivesDisconnect) {
  const auto event = [](const std::string& id, const std::string& text) {
    return json{{"json", {{"operationId", id}, {"event", {{"message", text}}}}}};
  };
  // The first RunOperation call gets one event and then hangs; the second gets one event and a
  // normal end. Which caller gets which reply depends on the order of arrival.
  Serve({{"calls",
          {{"RunOperation",
            {{{"messages", {event("op-a", "a1")}}, {"hang", true}},
             {{"messages",
               {event("op-b", "b1"), {{"json", {{"done", true}, {"resultJson", "e30="}}}}}}}}},
           {"Authenticate", {json_reply({{"unlocked", true}, {"controlToken", "tok"}})}}}}});
  ASSERT_TRUE(Call("connect_target", ConnectArgs()).ok());
  // Derives the root from the key, "/a" for "a", so an event that carried the other operation's
  // arguments would be noticed.
  const auto run = [](const std::string& key) {
    return json{{"operation", "pull"},
                {"projectRoot", "/" + key},
                {"workspacePlane", "local"},
                {"payloadJson", "{}"},
                {"actionKey", key}};
  };
  auto first = driver_->call_async("run_operation", run("a"));
  // Ends the hanging stream even when an assertion below returns early, so
  // that the driver's tasks can be joined.
  struct EndServer {
    FakeZubServer& server;
    ~EndServer() { server.shutdown(); }
  } end_server{*server_};
  // Once the event has arrived, the first operation surely holds the hanging reply. Starting the
  // second one earlier could swap the two replies.
  ASSERT_TRUE(driver_->app().wait_for_events(1, std::chrono::seconds(10)));

  // While the first stream is open, every other session command gets through.
  auto second = Call("run_operation", run("b"));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["result_json"], "{}");
  EXPECT_TRUE(Call("ping_server").ok());
  EXPECT_TRUE(Call("authenticate", SignInArgs()).ok());
  // The ping and the sign-in emit nothing, so two events remain. Their order is fixed, since "a1"
  // had been seen before the second operation began.
  const auto events = driver_->app().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["actionKey"], "a");
  EXPECT_EQ(events[0].payload["operationId"], "op-a");
  EXPECT_EQ(events[1].payload["actionKey"], "b");
  EXPECT_EQ(events[1].payload["projectRoot"], "/b");
  EXPECT_EQ(events[1].payload["operationId"], "op-b");

  // A disconnect leaves the running stream alone; it ends when its server does.
  EXPECT_EQ(*Call("disconnect"), json(nullptr));
  // A timeout is the wanted outcome: 300 ms after the disconnect the operation has still not
  // returned. The server's view, checked next, confirms that its stream is open.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(server_->calls("RunOperation")[0].ended);
  server_->shutdown();
  const CallOutcome ended = first.get();
  ASSERT_FALSE(ended.result.ok());
  // The stream broke off without a closing message, so the command fails with the gRPC status and
  // does not return a partial result.
  EXPECT_THAT(ended.result.error(), StartsWith("status: "));
}

}  // namespace
}  // namespace zub::commands
