/*
 * Checks the intent queue, the labelling of action events and the focus request against a
 * RecordingApp, which serves as both application handle and event sink and keeps what was emitted.
 * Each intent case starts from a fresh AppState, because a leftover intent would stop the next one
 * from being queued. Queue sizes are read without the mutex, as each test runs on one thread.
 */
#include "console/app_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/commands/command_driver.h"

namespace zub::console {
namespace {

using commands::RecordingApp;

std::vector<std::string> argv(std::initializer_list<const char*> items) {
  return {items.begin(), items.end()};
}

TEST(OpenIntents, UnlockLocalQueuesOnceAndEmits) {
  AppState state;
  RecordingApp app;
  auto args = argv({"/bundle/zub-console", "--unlock-local"});
  enqueue_open_intents(app, state, args);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "open-intent");
  EXPECT_TRUE(app.events()[0].payload.is_null());
  EXPECT_EQ(take_open_intent(state), OpenIntent::kUnlockLocal);
  // The first take removed the intent, so the queue is empty again.
  EXPECT_EQ(take_open_intent(state), std::nullopt);
}

TEST(OpenIntents, TwoLaunchesLeaveOneIntentAndEmitTwice) {
  AppState state;
  RecordingApp app;
  auto args = argv({"zub-console", "--unlock-local"});
  enqueue_open_intents(app, state, args);
  enqueue_open_intents(app, state, args);
  EXPECT_EQ(app.events().size(), 2u);
  // The second call finds the queue non-empty and adds nothing, yet still emits.
  EXPECT_EQ(state.open_intents.size(), 1u);
}

TEST(OpenIntents, RepeatedArgumentCountsOnce) {
  AppState state;
  RecordingApp app;
  auto args = argv({"zub-console", "--unlock-local", "--unlock-local", "--unlock-local"});
  enqueue_open_intents(app, state, args);
  // The arguments are searched for a first match, not counted, so three copies give one event.
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_EQ(state.open_intents.size(), 1u);
}

TEST(OpenIntents, OnlyTheExactWholeArgumentCounts) {
  // Near misses of the real argument: something appended, other case, a space at either end, or
  // dashes missing.
  for (const char* arg : {"--unlock-local=1", "--Unlock-Local", "--unlock-local ",
                          " --unlock-local", "--unlock-locals", "-unlock-local", "unlock-local"}) {
    AppState state;
    RecordingApp app;
    auto args = argv({"zub-console", arg});
    enqueue_open_intents(app, state, args);
    EXPECT_TRUE(app.events().empty()) << arg;
    EXPECT_TRUE(state.open_intents.empty()) << arg;
  }
  // First position counts too (the program path is part of the list).
  AppState state;
  RecordingApp app;
  auto args = argv({"--unlock-local"});
  enqueue_open_intents(app, state, args);
  EXPECT_EQ(state.open_intents.size(), 1u);
}

TEST(EmitActionEvent, AddsKeysToObjectsOnly) {
  RecordingApp app;
  // The event arrives with its own operation and actionKey; both must give way to the passed
  // values, while kind stays.
  emit_action_event(app, "sync:dev1:proj", "/p", "sync_pull",
                    {{"kind", "progress"}, {"operation", "server-side"}, {"actionKey", "old"}});
  emit_action_event(app, "k", "/p", "op", nlohmann::json::array({1, 2}));
  emit_action_event(app, "k", "/p", "op", "text");
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "operation-event");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"kind", "progress"},
                                               {"operation", "sync_pull"},
                                               {"actionKey", "sync:dev1:proj"},
                                               {"projectRoot", "/p"}}));
  EXPECT_EQ(events[1].payload, nlohmann::json::array({1, 2}));
  EXPECT_EQ(events[2].payload, "text");
}

TEST(FocusMainWindow, AsksTheShell) {
  RecordingApp app;
  focus_main_window(app);
  EXPECT_EQ(app.focus_requests(), 1);
}

}  // namespace
}  // namespace zub::console
