#include "testing/fake_zub_server/demo_workspace.h"

namespace zub::testing {

nlohmann::json demo_workspace() {
  using nlohmann::json;
  json demo = json::parse(kWorkspaceScenarioText);
  const json settings = json::parse(kSettingsScenarioText);
  // The device's own answers (summary, settings, projects) are the
  // workspace's; settings.json adds the views that the workspace leaves out.
  for (const char* table : {"calls", "methods", "operations"}) {
    if (!settings.contains(table)) continue;
    json& into = demo[table];
    if (!into.is_object()) into = json::object();
    for (const auto& [name, replies] : settings[table].items()) {
      if (!into.contains(name)) into[name] = replies;
    }
  }
  demo["calls"]["Shutdown"] =
      json::array({{{"messages", {{{"json", {{"accepted", true}}}}}}, {"exit", true}}});
  return demo;
}

}  // namespace zub::testing
