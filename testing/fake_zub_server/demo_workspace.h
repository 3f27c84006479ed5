// The demo workspace of the stand-in zub-server: what it answers when the
// console starts it bare as the local server, so that a fresh checkout shows
// a working console after sign-in with any password. It is the device
// scenario of testing/scenarios/workspace.json with the settings, write-back,
// overrides and provides answers of settings.json, carried in the program.
#pragma once

#include <nlohmann/json.hpp>

namespace zub::testing {

// The scenario texts, embedded at build time.
extern const char* const kWorkspaceScenarioText;
extern const char* const kSettingsScenarioText;

// The demo's script (the fake server's script format). Its Shutdown answers
// accepted and then stops the program, as a real server leaves when asked, so
// "重启服务并重连" works against it.
nlohmann::json demo_workspace();

}  // namespace zub::testing
