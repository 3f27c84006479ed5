// The fake server's routing of server methods and operations by name, root
// and payload value, and its short-form replies, driven by the console's own
// client against the device scenario the page tests share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "console/grpc/channel.h"
#include "console/grpc/operations.h"
#include "testing/fake_zub_server/fake_zub_server.h"

namespace zub::testing {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// A missing file leaves the text empty, which json::parse rejects by throwing, so a misspelt
// scenario name fails the test instead of running it with an empty script.
json scenario(const std::string& name) {
  std::ifstream in(std::string(ZUB_SOURCE_DIR) + "/testing/scenarios/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

class ScenarioRouting : public ::testing::Test {
 protected:
  // Each test calls this first: Invoke and the grpc helpers dereference session_, which is null
  // until the connection succeeds.
  void Start(json script) {
    server_ = std::make_unique<FakeZubServer>(scripted(std::move(script)));
    auto session = grpc::connect_channel(server_->endpoint(), "", "", false);
    ASSERT_TRUE(session.ok()) << session.error();
    session_ = std::move(*session);
  }

  // The method's result as JSON, or the call's error text.
  std::string Invoke(const std::string& method, const std::string& root = "",
                     const json& payload = json::object()) {
    // The plane follows from the root: an empty root is sent as "global", a path such as
    // /home/lin/work/atlas-api as "local".
    auto r = grpc::invoke(session_->client(), method, root, root.empty() ? "global" : "local",
                          payload.dump(), 0);
    // Failures come back as text too, so one table of expected fragments can cover results and
    // errors alike.
    if (!r.ok()) return "error: " + r.error();
    return r->result_json;
  }

  // Declared before session_, so that the session is destroyed first, while the server it is
  // connected to still exists.
  std::unique_ptr<FakeZubServer> server_;
  std::unique_ptr<grpc::Session> session_;
};

TEST_F(ScenarioRouting, MethodsAnswerByNameRootAndPayloadValue) {
  Start(scenario("workspace"));
  struct Case {
    std::string method, root;
    json payload;
    std::string expect;  // a fragment of the answer
  } cases[] = {
      {"load_device_summary", "", {}, "\"Initialized\":true"},
      {"list_official_requires", "/home/lin/work/atlas-api", {}, "api-review-kit"},
      {"list_official_requires", "/home/lin/work/unknown", {}, "{\"Items\":[]}"},
      {"browse_directories", "", {{"Path", "/home/lin/work"}}, "\"Current\":\"/home/lin/work\""},
      {"browse_directories", "", {{"Path", ""}}, "\"Current\":\"/home/lin\""},
      {"browse_directories", "", {{"Path", "/nowhere"}}, "error: status: Unknown"},
      {"no_such_method", "", {}, "未知服务方法 no_such_method"},
  };
  // A case written with {} holds a null json, so its payload goes out as the text null rather than
  // as an empty object.
  for (const auto& c : cases) {
    EXPECT_THAT(Invoke(c.method, c.root, c.payload), HasSubstr(c.expect))
        << c.method << " " << c.root;
  }
  // The table matches the server's text; this checks the status as well. A scripted error, as for
  // /nowhere, arrives as Unknown, a name without an entry as Unimplemented.
  auto unknown = grpc::invoke(session_->client(), "no_such_method", "", "global", "{}", 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error(), HasSubstr("Unimplemented"));
}

TEST_F(ScenarioRouting, RepliesOfOneRouteAreTakenInOrderAndTheLastRepeats) {
  Start(scenario("workspace"));
  // This Root is a payload value; the request's own root stays empty. All three calls below send
  // the same request, so only the position in the reply list can change the answer.
  const json agent = {{"Root", "/home/lin/work/ops/metrics-agent"}};
  EXPECT_THAT(Invoke("register_managed_project", "", agent), HasSubstr("目录没有写权限"));
  EXPECT_THAT(Invoke("register_managed_project", "", agent), HasSubstr("metrics-agent"));
  EXPECT_THAT(Invoke("register_managed_project", "", agent), HasSubstr("\"Initialized\":false"));
  // Another root of the same method keeps its own place in its own list.
  EXPECT_THAT(Invoke("list_official_requires", ""), HasSubstr("v1.4.0"));
  // The second call for the empty root moves on from v1.4.0 to v1.5.2. Neither call may use up a
  // reply of the atlas-api list read next.
  EXPECT_THAT(Invoke("list_official_requires", ""), HasSubstr("\"Installed\":\"v1.5.2\""));
  EXPECT_THAT(Invoke("list_official_requires", "/home/lin/work/atlas-api"), HasSubstr("v2.0.0"));
}

TEST_F(ScenarioRouting, OperationsStreamTheirEventsThenTheResult) {
  Start(scenario("workspace"));
  std::vector<json> events;
  auto r = grpc::run_operation(session_->client(), "delete", "", "global",
                               json({{"Mode", "local"}, {"Confirmed", true}}).dump(),
                               [&](json e) { events.push_back(std::move(e)); });
  ASSERT_TRUE(r.ok()) << r.error();
  // Two levels of failure: r.ok() covers the call itself, r->error what the operation reported in
  // its done message.
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(json::parse(r->result_json)["Mode"], "local");
  // Stops the test here on a wrong count, since events[0] below needs an element.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "清理本机落地文件");
  EXPECT_EQ(events[0]["progress"]["total"], 1);
  // Only the prefix is compared, because the default id ends in the call number, which shifts when
  // calls are added before this one.
  EXPECT_THAT(events[0]["operationId"].get<std::string>(), ::testing::StartsWith("op-"));

  // A failure reported by the operation still leaves the call ok; the text is in error.
  auto busy = grpc::run_operation(session_->client(), "update_official", "/elsewhere", "local",
                                  "{}", [](json) {});
  ASSERT_TRUE(busy.ok()) << busy.error();
  EXPECT_EQ(busy->error, "工作区正忙，稍后再试");

  // Here the call itself fails, because no operation of that name is scripted and no done message
  // can carry the error.
  auto unknown =
      grpc::run_operation(session_->client(), "no_such_operation", "", "global", "{}", [](json) {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error(), HasSubstr("未知操作 no_such_operation"));
}

TEST_F(ScenarioRouting, CallsWithoutARouteKeepTheirScriptedReplies) {
  Start(scenario("workspace"));
  // A call other than Ping and KeepAlive is UNIMPLEMENTED unless scripted, so an ok answer already
  // shows that the script's own reply was used.
  auto active = grpc::active_operation(session_->client(), "");
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_EQ((*active)["active"], false);
}

TEST_F(ScenarioRouting, OnboardingDeviceReportsItselfInitialisedAfterTheSetUp) {
  Start(scenario("onboarding"));
  EXPECT_THAT(Invoke("load_device_summary"), HasSubstr("\"Initialized\":false"));
  EXPECT_THAT(Invoke("save_global_settings", "", {{"RepoURL", "https://x.example/wrong.git"}}),
              HasSubstr("\"RepoAuthRequired\":true"));
  EXPECT_THAT(Invoke("save_global_settings", "",
                     {{"RepoURL", "https://git.example.com/lin/zub-vault.git"}}),
              HasSubstr("\"RepoAuthRequired\":false"));
  // The fake keeps no device state: this answer differs from the first one because it is the
  // second reply taken for the same request. Another load_device_summary in between would shift
  // it.
  EXPECT_THAT(Invoke("load_device_summary"), HasSubstr("\"Initialized\":true"));
}

}  // namespace
}  // namespace zub::testing
