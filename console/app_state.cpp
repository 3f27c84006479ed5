/*
 * Passes open intents through a queue in AppState, guarded by open_intents_mutex. The emitted
 * event carries a null payload, so a listener learns the intent only from take_open_intent. Action
 * events skip the state and go straight to the sink.
 */
#include "console/app_state.h"

#include <algorithm>

namespace zub::console {

std::string open_intent_name(OpenIntent intent) {
  switch (intent) {
    case OpenIntent::kUnlockLocal:
      return "unlock-local";
  }
  return "unlock-local";
}

void enqueue_open_intents(AppHandle& app, AppState& state, std::span<const std::string> args) {
  if (std::find(args.begin(), args.end(), kUnlockLocalArg) == args.end()) return;
  {
    std::lock_guard<std::mutex> guard(state.open_intents_mutex);
    if (state.open_intents.empty()) state.open_intents.push_back(OpenIntent::kUnlockLocal);
  }
  // The lock is released by now, so a handler that calls take_open_intent at once cannot deadlock.
  app.emit("open-intent", nullptr);
}

std::optional<OpenIntent> take_open_intent(AppState& state) {
  std::lock_guard<std::mutex> guard(state.open_intents_mutex);
  if (state.open_intents.empty()) return std::nullopt;
  OpenIntent intent = state.open_intents.front();
  state.open_intents.pop_front();
  return intent;
}

void focus_main_window(AppHandle& app) { app.focus_main_window(); }

void emit_action_event(EventSink& sink, const std::string& action_key,
                       const std::string& project_root, const std::string& operation,
                       nlohmann::json event) {
  // Event objects keep their keys sorted (nlohmann::json), added keys included.
  if (event.is_object()) {
    // Indexing by key turns null into an object and throws on an array or string, hence the check.
    event["actionKey"] = action_key;
    event["projectRoot"] = project_root;
    event["operation"] = operation;
  }
  sink.emit("operation-event", std::move(event));
}

}  // namespace zub::console
