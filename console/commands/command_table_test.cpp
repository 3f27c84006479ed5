/*
 * Drives commands by name and checks what comes back: which names exist, how arguments are
 * refused, what the bodies answer and on which thread. Tests that call commands build their own
 * CommandDriver, whose outcome separates an unknown name (known is false) from a known command
 * that failed (known is true, result not ok). Session, target and lock are set up by writing the
 * driver's state directly. Where no server is there to answer, an exact later error text proves
 * that the arguments got through.
 */
#include "console/commands/command_table.h"

#include <gtest/gtest.h>

#include <set>

#include "console/commands/command_driver.h"
#include "testing/scratch/scratch_dir.h"

namespace zub::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A complete, acceptable argument object. Tests change or erase keys of it, so that a refusal can
// be traced to the key they touched.
json connect_args() {
  return {{"kind", "remote"}, {"host", "127.0.0.1"}, {"port", 4000},       {"sshHost", ""},
          {"sshUser", ""},    {"tls", false},        {"tlsServerName", ""}};
}

// A saved connection that the reading rules accept.
json saved_connection() {
  // The record uses snake_case keys, unlike the camelCase command arguments. It has to be
  // acceptable by itself, or the case with a numeric password would be refused for conn instead of
  // password.
  return {{"id", "table-test"}, {"label", "L"},   {"kind", "remote"}, {"host", "h"},
          {"port", 1},          {"ssh_host", ""}, {"ssh_user", ""}};
}

// A non-null session pointer that owns nothing: the slot only needs to be
// occupied for these tests.
std::shared_ptr<zub::grpc::Session> placeholder_session() {
  // The aliasing constructor pairs an empty owner with this address: get() is non-null, yet
  // nothing is deleted when the last copy goes. The static keeps the address valid. The target is
  // really an int, so no test may call through this pointer.
  static int marker;
  return std::shared_ptr<zub::grpc::Session>(std::shared_ptr<void>(),
                                             reinterpret_cast<zub::grpc::Session*>(&marker));
}

// True when `error` is an argument error naming `command` and `key`.
void expect_argument_error(const CallOutcome& out, const std::string& command,
                           const std::string& key) {
  // A failed ASSERT returns only from this helper, so the caller's loop goes on to its next case.
  // It also keeps error() from being read on a successful result.
  ASSERT_TRUE(out.known);
  ASSERT_FALSE(out.result.ok());
  EXPECT_NE(out.result.error().find(command), std::string::npos) << out.result.error();
  // The leading space stops a key from matching the tail of a longer word, such as "port" inside
  // "transport".
  EXPECT_NE(out.result.error().find(" " + key), std::string::npos) << out.result.error();
}

TEST(CommandTable, KnowsTwentyOneCommandsFiveSynchronous) {
  // Sets make the comparison independent of table order. They also merge repeats, so sixteen
  // asynchronous rows with one name used twice would count as 15 and fail.
  std::set<std::string_view> sync, async;
  for (const auto& spec : command_specs()) (spec.synchronous ? sync : async).insert(spec.name);
  EXPECT_EQ(sync, (std::set<std::string_view>{"list_connections", "take_open_intent",
                                              "load_saved_password", "get_console_update_prefs",
                                              "set_console_update_channel"}));
  EXPECT_EQ(async.size(), 16u);
  EXPECT_EQ(sync.size() + async.size(), 21u);
}

TEST(CommandTable, NamesMatchExactly) {
  CommandDriver driver;
  // Near misses in case, trailing space and separator, plus the empty name: lookup must not
  // normalise any of them.
  for (const char* name : {"Disconnect", "DISCONNECT", "disconnect ", "", "take-open-intent"}) {
    EXPECT_FALSE(driver.call(name).known) << name;
  }
  EXPECT_TRUE(driver.call("disconnect").known);
}

TEST(CommandTable, TakeOpenIntentOnceThenNull) {
  CommandDriver driver;
  EXPECT_EQ(*driver.call("take_open_intent").result, json(nullptr));
  // The first element stands in for the program name. The option's leading dashes are gone in the
  // intent handed to the page.
  std::vector<std::string> args = {"zub-console", "--unlock-local"};
  console::enqueue_open_intents(driver.app(), driver.state(), args);
  EXPECT_EQ(*driver.call("take_open_intent").result, json("unlock-local"));
  EXPECT_EQ(*driver.call("take_open_intent").result, json(nullptr));
}

TEST(CommandTable, SessionCommandsNeedASession) {
  CommandDriver driver;
  // Every row carries the full arguments of its command. With a key missing, the argument error
  // would come first and the session check would not be reached.
  const std::pair<const char*, json> calls[] = {
      {"ping_server", json::object()},
      {"stop_service", json::object()},
      {"authenticate",
       {{"email", "a@b.c"},
        {"password", "pw"},
        {"totp", ""},
        {"rememberDevice", false},
        {"retainPassword", true}}},
      {"invoke_method",
       {{"method", "m"},
        {"projectRoot", "/p"},
        {"workspacePlane", "global"},
        {"payloadJson", "{}"},
        {"actionKey", "k"}}},
      {"run_operation",
       {{"operation", "o"},
        {"projectRoot", "/p"},
        {"workspacePlane", "local"},
        {"payloadJson", "{}"},
        {"actionKey", "k"}}},
      {"get_active_operation", {{"projectRoot", "/p"}}},
      {"watch_operation",
       {{"projectRoot", "/p"}, {"operationId", "1"}, {"actionKey", "k"}, {"operation", "o"}}},
  };
  for (const auto& [name, args] : calls) {
    CallOutcome out = driver.call(name, args);
    ASSERT_TRUE(out.known) << name;
    ASSERT_FALSE(out.result.ok()) << name;
    EXPECT_EQ(out.result.error(), "尚未连接") << name;
  }
}

TEST(CommandTable, BadPortIsRefusedAndTheConnectionStays) {
  CommandDriver driver;
  *driver.state().session.lock() = placeholder_session();
  // Both slots are filled beforehand, so the checks at the end can tell a refusal during argument
  // reading from a connect that had already begun replacing the old connection.
  driver.state().target.lock()->emplace().kind = "remote";

  // 65536 is the first value above the range, and 65535.5 is fractional as well as too large.
  // 1e300 fits no integer type, so the range has to be tested before any conversion, which would
  // be undefined for it.
  const json bad_ports[] = {70000, -1, 65536, 22.5, 65535.5, 1e300, "22", true, nullptr};
  for (const json& port : bad_ports) {
    json args = connect_args();
    args["port"] = port;
    expect_argument_error(driver.call("connect_target", args), "connect_target", "port");
  }
  // A missing key must be blamed in the same way as the null in the list above.
  json no_port = connect_args();
  no_port.erase("port");
  expect_argument_error(driver.call("connect_target", no_port), "connect_target", "port");

  EXPECT_NE(*driver.state().session.lock(), nullptr);
  EXPECT_TRUE(driver.state().target.lock()->has_value());
}

TEST(CommandTable, AnyWholeNumberInRangeIsAPort) {
  CommandDriver driver;
  // A plain remote host without TLS: the body runs and stops at the
  // transport rule, which shows that the arguments were accepted.
  const json good_ports[] = {0, 22, 65535, 8080.0, 6.5e4, json::parse("-0.0")};
  // 8080.0, 6.5e4 (65000) and -0.0 are held as floating point in the JSON value, so acceptance
  // depends on the number being whole and not on its stored type.
  for (const json& port : good_ports) {
    json args = connect_args();
    // The loopback host from connect_args may be used without TLS, so a different host is needed
    // to reach the transport rule.
    args["host"] = "example.org";
    args["port"] = port;
    CallOutcome out = driver.call("connect_target", args);
    ASSERT_TRUE(out.known);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error(), "远程直连必须启用 TLS；也可以改用 SSH 隧道") << port.dump();
  }
}

TEST(CommandTable, ArgumentsAreReadInRowOrder) {
  CommandDriver driver;
  // Two keys are bad at once. The error must name kind, because port is read after it.
  json args = connect_args();
  args.erase("kind");
  args["port"] = -1;
  expect_argument_error(driver.call("connect_target", args), "connect_target", "kind");
}

TEST(CommandTable, MistypedAndNullKeysAreRefused) {
  CommandDriver driver;
  // Each row holds the command, its arguments and the key to be blamed. Nothing is coerced: "true"
  // and 1 are no booleans. An incomplete conn object is reported under the outer key conn, and an
  // array in place of the argument object is reported as the first key missing from it.
  const std::tuple<const char*, json, const char*> cases[] = {
      {"load_saved_password", json::object(), "id"},
      {"load_saved_password", {{"id", nullptr}}, "id"},
      {"load_saved_password", {{"id", 7}}, "id"},
      {"set_console_update_channel", {{"channel", json::array()}}, "channel"},
      {"check_console_update", {{"force", "true"}}, "force"},
      {"check_console_update", {{"force", 1}}, "force"},
      {"save_connection", {{"conn", "x"}}, "conn"},
      {"save_connection", {{"conn", json::object()}}, "conn"},
      {"save_connection", {{"conn", saved_connection()}, {"password", 5}}, "password"},
      {"provision_remote_host",
       {{"alias", "a"}, {"sshTarget", "t"}, {"confirm", "c"}},
       "actionKey"},
      {"authenticate",
       {{"email", "a"}, {"password", "p"}, {"totp", ""}, {"rememberDevice", false}},
       "retainPassword"},
      {"probe_remote_host", json::array({"sshTarget"}), "sshTarget"},
  };
  for (const auto& [name, args, key] : cases) {
    expect_argument_error(driver.call(name, args), name, key);
  }
}

TEST(CommandTable, OptionalPasswordMayBeAbsentOrNull) {
  zub::scratch::ScratchDir config;
  // Redirects the configuration directory before any command runs, so that the saved list is
  // written to the scratch directory.
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  CommandDriver driver;
  // password_saved is true, so no keychain item is touched without a password.
  json conn = saved_connection();
  conn["password_saved"] = true;
  // For this optional key null counts as absent, while a required key refuses null. The second
  // pass saves the same id again and so replaces the record. The kind is remote, so no device
  // registration follows.
  for (const json& args : {json{{"conn", conn}}, json{{"conn", conn}, {"password", nullptr}}}) {
    CallOutcome out = driver.call("save_connection", args);
    ASSERT_TRUE(out.known);
    EXPECT_TRUE(out.result.ok()) << out.result.error();
  }
  unsetenv("XDG_CONFIG_HOME");
}

TEST(CommandTable, ExtraKeysAreIgnored) {
  CommandDriver driver;
  EXPECT_EQ(*driver.call("take_open_intent", {{"unexpected", 1}}).result, json(nullptr));
  EXPECT_EQ(*driver.call("disconnect", {{"x", "y"}}).result, json(nullptr));
}

TEST(CommandTable, DisconnectEmptiesBothSlots) {
  CommandDriver driver;
  *driver.state().session.lock() = placeholder_session();
  driver.state().target.lock()->emplace().kind = "local";
  EXPECT_EQ(*driver.call("disconnect").result, json(nullptr));
  EXPECT_EQ(*driver.state().session.lock(), nullptr);
  EXPECT_FALSE(driver.state().target.lock()->has_value());
  // With the slot empty, session commands must fail just as they do before the first connect.
  EXPECT_EQ(driver.call("ping_server").result.error(), "尚未连接");
}

TEST(CommandTable, UpdateChecksWaitForTheUpdateLock) {
  CommandDriver driver;
  driver.state().update_lock.lock();
  auto first = driver.call_async("check_console_update", {{"force", false}});
  auto second = driver.call_async("install_console_update", json::object());
  // EXPECT is used because an early return from ASSERT would leave the lock held with two tasks
  // waiting on it. By the second check both calls have had at least 100 ms to finish wrongly.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(10ms), std::future_status::timeout);
  driver.state().update_lock.unlock();
  // Only completion is checked. Whether the update check itself succeeds does not matter here.
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

TEST(CommandTable, AsyncCommandsAnswerOffTheCallingThread) {
  CommandDriver driver;
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> where;
  // The table is used directly because the test needs its own reply callback to record the thread.
  CommandTable table(driver.state(), driver.app(), driver.tasks());
  ASSERT_TRUE(table.dispatch("disconnect", json::object(),
                             [&](CommandResult) { where.set_value(std::this_thread::get_id()); }));
  // get() blocks until the reply has run, which also keeps the locals captured by reference alive
  // long enough.
  EXPECT_NE(where.get_future().get(), caller);

  std::thread::id sync_thread;
  ASSERT_TRUE(table.dispatch("take_open_intent", json::object(),
                             [&](CommandResult) { sync_thread = std::this_thread::get_id(); }));
  // A plain variable suffices because a synchronous dispatch replies before it returns. If no
  // reply came, the default id would match no running thread and the check would fail.
  EXPECT_EQ(sync_thread, caller);
}

}  // namespace
}  // namespace zub::commands
