// The page's side of the bridge and the text format both sides speak.
//
// The page sees `window.__ZUB__` with `invoke(command, args)` (a promise of
// the JSON result, rejected with the plain error text) and
// `listen(event, handler)` (returns the function that stops listening). Calls
// travel as one JSON text through WebKit's script message handler with reply;
// events come back as a script that calls the bridge's private dispatcher.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::shell {

// Name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "zub";

// The user script injected at document start.
std::string bridge_script();

struct BridgeCall {
  std::string command;
  nlohmann::json args;  // an object, or whatever the page passed
};

// Reads `{"command": "...", "args": ...}`: the whole message must be exactly
// one JSON value (nothing after it, no NUL anywhere) that the strict reader
// takes (nesting within its bound) with no key given twice anywhere; else
// "无效的命令调用".
zub::Result<BridgeCall> parse_bridge_call(std::string_view message);

// The reply text the bridge script turns into a resolved or rejected promise.
std::string encode_bridge_reply(const zub::Result<nlohmann::ordered_json>& result);

// A script that hands `payload` to the page's listeners of `event`.
std::string event_dispatch_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace zub::shell
