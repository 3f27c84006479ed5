#include "console/shell/ipc_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "console/strict_json/document.h"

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

TEST(IpcBridge, RefusesAKeyGivenTwiceAnywhere) {
  for (const char* bad :
       {R"({"command":"a","command":"b","args":{}})", R"({"command":"a","args":{},"args":{"x":1}})",
        R"({"command":"a","args":{"x":[{"k":1,"k":2}]}})"}) {
    auto parsed = parse_bridge_call(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error(), "无效的命令调用");
  }
}

// `levels` arrays around `inner`, as the arguments of a call.
std::string call_nested(std::size_t levels, const std::string& inner) {
  return R"({"command":"x","args":)" + std::string(levels, '[') + inner + std::string(levels, ']') +
         "}";
}

TEST(IpcBridge, TakesDeepArgumentsUpToTheReadersBoundWhole) {
  // The call object is the first level.
  auto deepest = parse_bridge_call(call_nested(strict_json::kMaxNesting - 1, "7"));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  const json* inner = &deepest->args;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, 7);
  EXPECT_EQ(parse_bridge_call(call_nested(strict_json::kMaxNesting, "")).error(), "无效的命令调用");
}

// Messages that once crashed or held the main thread for seconds: each is
// refused at once, and the next call is read as always.
TEST(IpcBridge, HostileMessagesAreRefusedPromptly) {
  std::string repeats;
  for (int i = 0; i < 4000; ++i) repeats += R"("k":1,)";
  repeats += R"("k":1)";
  // Within the nesting bound, under long keys: a repeated key's place in the
  // document is noted at a cost that does not grow with the keys above it.
  const std::string long_key = "\"" + std::string(2000, 'a') + "\":";
  std::string under_long_keys = R"({"command":"x","args":)";
  for (std::size_t i = 2; i < strict_json::kMaxNesting; ++i) under_long_keys += "{" + long_key;
  under_long_keys += "{" + repeats + "," + repeats + "}";
  under_long_keys.append(strict_json::kMaxNesting - 1, '}');
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"200,000 deep", call_nested(200'000, "")},
      {"40,000 deep with a key repeated 4,000 times", call_nested(40'000, "{" + repeats + "}")},
      {"a key repeated 8,000 times under long keys", under_long_keys},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto parsed = parse_bridge_call(c.message);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error(), "无效的命令调用") << c.name;
    // Generous: the refusal takes milliseconds, the fault took seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << c.name;
    EXPECT_TRUE(parse_bridge_call(R"({"command":"disconnect"})").ok()) << c.name;
  }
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
