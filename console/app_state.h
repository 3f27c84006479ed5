// The console's managed state and the open-intent functions around it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "console/event_sink.h"
#include "console/fifo_mutex.h"

namespace zub::grpc {
class Session;
}

namespace zub::console {

// The connection in use as connect_target requested it. Holds no process,
// task or channel (those belong to the Session) and is never sent to the page.
struct CurrentTarget {
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string ssh_host;
  std::string ssh_user;
  bool tls = false;
  std::string tls_server_name;
  std::string server_version;
  bool unlocked = false;
  // Which stored Session this record belongs to; an identity only, never
  // dereferenced. Lets stop_service clear the record of the session it
  // stopped and no other.
  const void* session = nullptr;
};

// What a launch asks the page to do once it is up.
enum class OpenIntent { kUnlockLocal };

// JSON form of an intent: "unlock-local".
std::string open_intent_name(OpenIntent intent);

// The one state every command reaches. No command holds two of its locks at
// once; each lock is taken for one step and released before the next.
struct AppState {
  // The open server connection; nullptr when there is none.
  FifoLocked<std::shared_ptr<zub::grpc::Session>> session;
  // The record of the connection in use; empty when there is none.
  FifoLocked<std::optional<CurrentTarget>> target;
  // Held by the console-update commands for their whole run.
  TicketMutex update_lock;
  // Serialises the read-change-write of connections.json by the save,
  // delete and discover commands, so that no change is lost.
  std::mutex connections_file_mutex;
  // Serialises whole runs of the local-server manager, so that two commands
  // never install the suite or start a server at the same time.
  std::mutex local_server_mutex;
  // Intents from command lines that the page has not taken yet (at most one).
  std::mutex open_intents_mutex;
  std::deque<OpenIntent> open_intents;
};

// The argument that asks for the local unlock screen; matched as a whole,
// case-sensitive argument.
inline constexpr const char* kUnlockLocalArg = "--unlock-local";

// Queues one unlock-local intent when "--unlock-local" is among `args` and
// none is waiting yet, then emits "open-intent" (also when nothing was added).
// Does nothing at all when the argument is absent.
void enqueue_open_intents(AppHandle& app, AppState& state, std::span<const std::string> args);

// Removes and returns the oldest queued intent.
std::optional<OpenIntent> take_open_intent(AppState& state);

// Shows, unminimizes and focuses the window `main`.
void focus_main_window(AppHandle& app);

// Adds actionKey, projectRoot and operation (replacing keys of those names)
// to an event object and emits it as "operation-event"; any other JSON value
// is emitted unchanged.
void emit_action_event(EventSink& sink, const std::string& action_key,
                       const std::string& project_root, const std::string& operation,
                       nlohmann::json event);

}  // namespace zub::console
