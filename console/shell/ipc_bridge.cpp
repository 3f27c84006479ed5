/*
 * Carries commands from the page to the native side, and replies and events back, as JSON text.
 * The script's invoke() posts a command with its arguments, parse_bridge_call() checks and splits
 * that message, and encode_bridge_reply() builds the text that settles the page's promise. Events
 * need no request: event_dispatch_script() builds a call to __dispatch, which runs the listeners
 * of that name.
 */
#include "console/shell/ipc_bridge.h"

#include <utility>

#include "console/strict_json/document.h"

namespace zub::shell {

namespace {

// JSON text safe to embed in a script: ASCII only, invalid UTF-8 replaced.
std::string script_json(const nlohmann::ordered_json& value) {
  // Escaping also covers U+2028 and U+2029, which older script engines take for line ends inside a
  // string.
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// A second run leaves an existing bridge and its listeners alone. A handler registered twice is
// called twice, as each listen() makes its own entry. Dispatch walks a copy of the set, so
// handlers may unsubscribe meanwhile.
std::string bridge_script() {
  return R"JS((() => {
  "use strict";
  if (window.__ZUB__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.zub) return;
  const channel = window.webkit.messageHandlers.zub;
  const listeners = new Map();
  const errorText = (e) => (e && typeof e.message === "string") ? e.message : String(e);
  const bridge = {
    invoke(command, args) {
      let message;
      try {
        message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(errorText(e));
      }
      return channel.postMessage(message).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw String(reply.error);
      }, (e) => { throw errorText(e); });
    },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      const entry = { handler };
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
  Object.defineProperty(bridge, "__dispatch", {
    value(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "__ZUB__", { value: Object.freeze(bridge) });
})();)JS";
}

zub::Result<BridgeCall> parse_bridge_call(std::string_view message) {
  auto doc = strict_json::Document::parse(message);
  // A key given twice anywhere leaves it open which value the page meant.
  if (!doc.ok() || !doc->value().is_object() || doc->has_repeated_keys()) {
    return zub::Err("无效的命令调用");
  }
  nlohmann::json parsed = std::move(*doc).take_value();
  auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string()) return zub::Err("无效的命令调用");
  // Absent arguments become an empty object; present ones may have any JSON type.
  BridgeCall call{command->get<std::string>(), nlohmann::json::object()};
  // Moved, not copied: the page decides how large the arguments are.
  if (auto args = parsed.find("args"); args != parsed.end()) call.args = std::move(*args);
  return call;
}

std::string encode_bridge_reply(const zub::Result<nlohmann::ordered_json>& result) {
  nlohmann::ordered_json reply;
  if (result.ok()) {
    reply = {{"ok", true}, {"value", result.value()}};
  } else {
    reply = {{"ok", false}, {"error", result.error()}};
  }
  // The page parses this as JSON, so non-ASCII text can stay unescaped.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_dispatch_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__ZUB__&&window.__ZUB__.__dispatch(" + script_json(std::string(event)) + "," +
         script_json(payload) + ");";
}

}  // namespace zub::shell
