#include "console/shell/ipc_bridge.h"

#include <gtest/gtest.h>

namespace zub::shell {
namespace {

using nlohmann::json;

TEST(IpcBridge, ParsesCalls) {
  auto call = parse_bridge_call(R"({"command":"connect_target","args":{"port":22}})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->command, "connect_target");
  EXPECT_EQ(call->args, (json{{"port", 22}}));
  auto no_args = parse_bridge_call(R"({"command":"disconnect"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->args, json::object());
  for (const char* bad : {"", "null", "[]", "{\"command\":1}", "{\"args\":{}}", "{oops"}) {
    EXPECT_FALSE(parse_bridge_call(bad).ok()) << bad;
  }
}

TEST(IpcBridge, RefusesAnythingButExactlyOneValue) {
  using namespace std::string_literals;
  const std::string call = R"({"command":"disconnect"})";
  for (const std::string& bad : {call + "\0garbage"s, call + "\0"s, "\0"s + call, call + " x",
                                 call + call, R"({"command":"disc)" + "\0"s + R"(onnect"})"}) {
    auto parsed = parse_bridge_call(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error(), "无效的命令调用");
  }
  EXPECT_TRUE(parse_bridge_call(" \n" + call + "\t ").ok());
}

TEST(IpcBridge, RepliesCarryValueOrPlainErrorText) {
  using ordered = nlohmann::ordered_json;
  EXPECT_EQ(json::parse(encode_bridge_reply(ordered{{"a", 1}})),
            (json{{"ok", true}, {"value", {{"a", 1}}}}));
  // Records reach the page with their keys in the order they were built.
  const std::string text = encode_bridge_reply(ordered{{"version", "1"}, {"instance_id", "i"}});
  EXPECT_LT(text.find("version"), text.find("instance_id"));
  EXPECT_EQ(json::parse(encode_bridge_reply(ordered(nullptr))),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(encode_bridge_reply(zub::Err("尚未连接"))),
            (json{{"ok", false}, {"error", "尚未连接"}}));
  // Invalid UTF-8 from a peer does not break the reply.
  EXPECT_FALSE(encode_bridge_reply(ordered(std::string("bad\xff"))).empty());
}

TEST(IpcBridge, EventScriptsEmbedPayloadsAsAsciiJson) {
  const std::string script =
      event_dispatch_script("open-intent", nlohmann::ordered_json{{"text", "</script>\u2028中"}});
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_NE(script.find("\"open-intent\""), std::string::npos);
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
}

}  // namespace
}  // namespace zub::shell
