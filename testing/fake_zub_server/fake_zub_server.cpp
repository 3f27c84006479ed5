/*
 * Answers gRPC calls from a JSON script and records what clients send. The generic service creates
 * a CallReactor per call, which registers itself in Impl, takes its reply there, plays the
 * messages and finishes with the scripted status. Impl holds the script, the reply positions and
 * the record under one mutex, and its condition variable wakes the waiting functions of
 * FakeZubServer. The record can also go to a file as JSON lines, which read_recorded_requests
 * turns back into requests.
 */
#include "testing/fake_zub_server/fake_zub_server.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "console/grpc/service.pb.h"

namespace zub::testing {

namespace v1 = service::v1;

// Steady clock: the values can be subtracted from each other but are not dates.
int64_t fake_server_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> RecordedCall::header(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: a negative char would index before the digits. 0xAB gives "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes whole pairs, so an odd last digit is dropped: "abc" gives the one byte 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

namespace {

constexpr std::string_view kPrefix = "/service.v1.ZubService/";

// Null for a method not listed here; such a method can still be scripted with "hex" items, which
// need no message type.
std::unique_ptr<google::protobuf::Message> answer_type(const std::string& method) {
  if (method == "Authenticate") return std::make_unique<v1::AuthenticateResponse>();
  if (method == "KeepAlive") return std::make_unique<v1::KeepAliveResponse>();
  if (method == "Ping") return std::make_unique<v1::PingResponse>();
  if (method == "Invoke") return std::make_unique<v1::InvokeResponse>();
  if (method == "RunOperation") return std::make_unique<v1::RunOperationResponse>();
  if (method == "WatchOperation") return std::make_unique<v1::WatchOperationResponse>();
  if (method == "GetActiveOperation") return std::make_unique<v1::GetActiveOperationResponse>();
  if (method == "Shutdown") return std::make_unique<v1::ShutdownResponse>();
  return nullptr;
}

// The bytes of one scripted message.
std::string message_bytes(const std::string& method, const nlohmann::json& item) {
  // Hex bytes go out unchecked, so a script can also send bytes that do not parse as the method's
  // answer.
  if (item.contains("hex")) return from_hex(item["hex"].get<std::string>());
  auto message = answer_type(method);
  if (!message) throw std::runtime_error("no answer type for " + method);
  const std::string json = item.value("json", nlohmann::json::object()).dump();
  // The parser rejects unknown fields by default, so a misspelt field in a script raises an error
  // instead of vanishing.
  if (!google::protobuf::util::JsonStringToMessage(json, message.get()).ok()) {
    throw std::runtime_error("script message does not fit " + method + ": " + json);
  }
  // Sets result_json to the exact text, after the "json" part and over its value. Reflection is
  // needed because the message type is known only at run time.
  if (const auto text = item.find("result_text"); text != item.end()) {
    const auto* field = message->GetDescriptor()->FindFieldByName("result_json");
    if (field == nullptr) throw std::runtime_error("no result_json in " + method);
    message->GetReflection()->SetString(message.get(), field, text->get<std::string>());
  }
  return message->SerializeAsString();
}

// One OperationEvent from its JSON form.
v1::OperationEvent event_message(nlohmann::json item) {
  // The delay belongs to the player and not to the event, so it is removed before the strict
  // parse. The item is a copy; expand_short_form still reads the delay from its own.
  item.erase("delay_ms");
  v1::OperationEvent event;
  if (!google::protobuf::util::JsonStringToMessage(item.dump(), &event).ok()) {
    throw std::runtime_error("script event does not fit OperationEvent: " + item.dump());
  }
  return event;
}

// Builds an item of the long form, which message_bytes later decodes from its hex without looking
// at the method.
nlohmann::json hex_item(const google::protobuf::Message& message, int64_t delay_ms = 0) {
  nlohmann::json item = {{"hex", to_hex(message.SerializeAsString())}};
  if (delay_ms != 0) item["delay_ms"] = delay_ms;
  return item;
}

// The messages of a reply written in the short form (result / error /
// events); any other reply is returned as it is.
nlohmann::json expand_short_form(const std::string& call, int call_id, nlohmann::json reply) {
  // A reply that already has "messages" is taken as long form, even if short-form keys stand
  // beside it.
  if (!reply.is_object() || reply.contains("messages") ||
      !(reply.contains("result") || reply.contains("error") || reply.contains("events"))) {
    return reply;
  }
  // The result is written as JSON in the script and sent as text, so a string result keeps its
  // quotes; without a result the text is empty.
  const std::string result = reply.contains("result") ? reply["result"].dump() : std::string();
  const std::string error = reply.value("error", std::string());
  const nlohmann::json events = reply.value("events", nlohmann::json::array());
  nlohmann::json messages = nlohmann::json::array();
  if (call == "Invoke") {
    if (!error.empty()) {
      // An Invoke error travels as the call's gRPC status (2 is UNKNOWN) with no message,
      // replacing any scripted status. For operations the error goes into the last message
      // instead.
      reply["status"] = {{"code", 2}, {"message", error}};
    } else {
      v1::InvokeResponse answer;
      answer.set_result_json(result);
      // Invoke has one answer, so its events are sent together and their delays have no effect.
      for (const auto& e : events) *answer.add_events() = event_message(e);
      messages.push_back(hex_item(answer));
    }
  } else if (call == "RunOperation" || call == "WatchOperation") {
    // Without a scripted id, call 3 gets "op-3". WatchOperation is also answered with
    // RunOperationResponse bytes, so the two response types must agree on their field numbers.
    const std::string id = reply.value("operation_id", "op-" + std::to_string(call_id));
    for (const auto& e : events) {
      v1::RunOperationResponse m;
      m.set_operation_id(id);
      *m.mutable_event() = event_message(e);
      messages.push_back(hex_item(m, e.value("delay_ms", int64_t{0})));
    }
    // The closing message is sent even without events: two events give three messages, and only
    // the last has done set.
    v1::RunOperationResponse done;
    done.set_operation_id(id);
    done.set_result_json(result);
    done.set_error(error);
    done.set_done(true);
    messages.push_back(hex_item(done));
  }
  // For other calls the list stays empty and the client gets just the status.
  reply["messages"] = messages;
  return reply;
}

struct RoutedRequest {
  std::string name;
  std::string root;
  nlohmann::json payload;
};

// Name, project root and payload of an Invoke or RunOperation request.
RoutedRequest routed_request(const std::string& call, const std::string& bytes) {
  RoutedRequest out;
  std::string payload;
  if (call == "Invoke") {
    v1::InvokeRequest r;
    // A request that does not parse leaves the name empty, and the lookup then treats it like any
    // other name.
    if (r.ParseFromString(bytes))
      out = {r.method(), r.project_root(), {}}, payload = r.payload_json();
  } else {
    v1::RunOperationRequest r;
    if (r.ParseFromString(bytes))
      out = {r.operation(), r.project_root(), {}}, payload = r.payload_json();
  }
  // Parsing without exceptions gives a discarded value for bad JSON; it is not an object, so
  // route_key returns an empty key for it.
  out.payload = nlohmann::json::parse(payload, nullptr, false);
  return out;
}

// The routing key of a request in a table of replies keyed by root or by a
// payload value.
std::string route_key(const nlohmann::json& replies, const RoutedRequest& request) {
  // With "by_payload": "id", the payload {"id": 7} gives the key "7", the same as {"id": "7"}. A
  // payload without the field gives an empty key, which normally leads to the "*" entry.
  if (!replies.contains("by_payload")) return request.root;
  const std::string field = replies["by_payload"].get<std::string>();
  if (!request.payload.is_object() || !request.payload.contains(field)) return "";
  const auto& v = request.payload[field];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The routing table of a call, or null when the script routes it by name.
const char* route_table(const std::string& call) {
  if (call == "Invoke") return "methods";
  if (call == "RunOperation") return "operations";
  return nullptr;
}

}  // namespace

// The mutex guards the script, the reply positions, the calls, the lines and the exit flag. It is
// taken from gRPC callbacks, from the calls' own threads and from the test's thread.
struct FakeZubServer::Impl {
  FakeServerOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  nlohmann::json script;
  // How many replies have been taken per key: the method for plain calls; call, name and the
  // matched key, joined by newlines, for routed ones.
  std::map<std::string, size_t> next_reply;
  // Grows only, so call id n stays at index n - 1 for the life of the server.
  std::vector<RecordedCall> calls;
  std::vector<nlohmann::json> lines;
  bool exit_requested = false;
  std::atomic<int> live_calls{0};
  // Declared before the server so that it is destroyed after it: the server keeps a raw pointer to
  // the service.
  std::unique_ptr<::grpc::CallbackGenericService> service;
  std::unique_ptr<::grpc::Server> server;

  // The caller must hold the mutex, which keeps the file and `lines` in the same order. The file
  // is opened and closed for each line, so another process can read a line as soon as it is
  // written.
  void record(nlohmann::json line) {
    if (options.record_file) {
      std::ofstream(*options.record_file, std::ios::app) << line.dump() << "\n";
    }
    lines.push_back(std::move(line));
    changed.notify_all();
  }

  nlohmann::json take_reply(const std::string& method) {
    std::lock_guard lock(mutex);
    const auto calls_it = script.find("calls");
    // When "calls" is missing or not an object, list_it only needs some value; the condition below
    // tests the same things again before using it.
    const auto list_it =
        calls_it != script.end() && calls_it->is_object() ? calls_it->find(method) : calls_it;
    if (calls_it != script.end() && calls_it->is_object() && list_it != calls_it->end() &&
        list_it->is_array() && !list_it->empty()) {
      const auto& list = *list_it;
      size_t& n = next_reply[method];
      // The last reply repeats: with two replies, successive calls get index 0, 1, 1, 1. The list
      // must not be empty, or size() - 1 would wrap around.
      const size_t index = std::min(n, list.size() - 1);
      ++n;
      return expand_short_form(method, static_cast<int>(calls.size()), list[index]);
    }
    // Ping and KeepAlive have built-in answers, so a script needs to list them only to change
    // them.
    if (method == "Ping") {
      v1::PingResponse ping;
      ping.set_version(script.value("version", std::string("1.13.99")));
      ping.set_instance_id("fake-zub-server");
      ping.set_unlocked(script.value("unlocked", false));
      return {{"messages", {{{"hex", to_hex(ping.SerializeAsString())}}}}};
    }
    if (method == "KeepAlive") {
      return {{"per_request", {{"messages", {{{"json", {{"serverTimeUnixMs", "1"}}}}}}}}};
    }
    // Status 12 is UNIMPLEMENTED, what a real gRPC server returns for a method it does not have.
    return {{"status", {{"code", 12}, {"message", "not scripted: " + method}}}};
  }

  // Whether replies of this call are chosen by the request's name.
  bool routes(const std::string& call) const {
    // Without a table for the call, Invoke and RunOperation fall back to "calls" and are answered
    // in order, whatever the request names.
    std::lock_guard lock(mutex);
    const char* table = route_table(call);
    return table && script.contains(table) && script[table].is_object();
  }

  // The next reply for a request of a routed call, by its name and root.
  nlohmann::json take_routed_reply(const std::string& call, int call_id,
                                   const std::string& request) {
    const RoutedRequest r = routed_request(call, request);
    const std::string& name = r.name;
    std::lock_guard lock(mutex);
    const nlohmann::json& table = script[route_table(call)];
    const nlohmann::json* list = nullptr;
    std::string counter = call + "\n" + name;
    // An array under the name serves every root. An object is searched for the request's own key
    // first, then for "*".
    if (auto it = table.find(name); it != table.end()) {
      if (it->is_array()) {
        list = &*it;
      } else if (it->is_object()) {
        for (const std::string& key : {route_key(*it, r), std::string("*")}) {
          if (auto found = it->find(key); found != it->end() && found->is_array()) {
            list = &*found;
            // The matched key is part of the counter, so each listed root walks its own list from
            // the start, while the roots that fall to "*" share one position.
            counter += "\n" + key;
            break;
          }
        }
      }
    }
    // An empty list counts as an unknown name, which also keeps size() - 1 below from wrapping.
    if (!list || list->empty()) {
      const std::string what = call == "Invoke" ? "未知服务方法 " : "未知操作 ";
      return {{"status", {{"code", 12}, {"message", what + name}}}};
    }
    size_t& n = next_reply[counter];
    const size_t index = std::min(n, list->size() - 1);
    ++n;
    return expand_short_form(call, call_id, (*list)[index]);
  }

  int start_call(const std::string& method, const ::grpc::GenericCallbackServerContext& ctx) {
    std::lock_guard lock(mutex);
    RecordedCall call;
    // Ids start at 1. The other methods index `calls` with id - 1, so the id and the push_back
    // must stay under one lock.
    call.id = static_cast<int>(calls.size()) + 1;
    call.method = method;
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [k, v] : ctx.client_metadata()) {
      std::string key(k.data(), k.size());
      std::string value(v.data(), v.size());
      call.metadata.emplace(key, value);
      metadata[key] = value;
    }
    calls.push_back(call);
    record({{"event", "start"},
            {"call", call.id},
            {"method", method},
            {"metadata", metadata},
            {"time_ms", fake_server_now_ms()}});
    return call.id;
  }

  void add_message(int id, const std::string& bytes) {
    std::lock_guard lock(mutex);
    // One time for both records, so the in-memory call and the recorded line agree. The two
    // vectors grow together and match by index.
    const int64_t now = fake_server_now_ms();
    calls[id - 1].requests.push_back(bytes);
    calls[id - 1].request_times_ms.push_back(now);
    record({{"event", "message"}, {"call", id}, {"hex", to_hex(bytes)}, {"time_ms", now}});
  }

  void end_call(int id, bool cancelled) {
    std::lock_guard lock(mutex);
    calls[id - 1].ended = true;
    calls[id - 1].cancelled = cancelled;
    record({{"event", "end"},
            {"call", id},
            {"cancelled", cancelled},
            {"time_ms", fake_server_now_ms()}});
  }

  // Only sets the flag. Stopping the server here would wait for the very call that asked, so the
  // thread in wait_for_exit_request has to do it.
  void request_exit() {
    std::lock_guard lock(mutex);
    exit_requested = true;
    changed.notify_all();
  }
};

namespace {

// One call: reads the client's messages as they come and plays the scripted
// reply. A reply without delays or hangs is played from the reactor's own
// callbacks (as fast as a real server answers); any other on a thread of its
// own so that delays and hangs block nobody else.
class CallReactor : public ::grpc::ServerGenericBidiReactor {
 public:
  CallReactor(FakeZubServer::Impl& server, ::grpc::GenericCallbackServerContext* ctx)
      : server_(server), ctx_(ctx) {
    const std::string& path = ctx->method();
    // "/service.v1.ZubService/Ping" becomes "Ping"; a path of another service is kept whole and
    // can be scripted under that full path.
    method_ = path.substr(0, kPrefix.size()) == kPrefix ? path.substr(kPrefix.size()) : path;
    id_ = server_.start_call(method_, *ctx);
    // A routed call's reply depends on its request, so it is chosen once the
    // request has arrived, on the call's own thread.
    routed_ = server_.routes(method_);
    if (!routed_) reply_ = server_.take_reply(method_);
    ++server_.live_calls;
    // Must be settled before StartRead, because OnReadDone chooses its path by it.
    inline_ = !routed_ && plays_inline();
    StartRead(&incoming_);
    if (inline_) return;
    // OnDone looks at worker_, so the new thread must not get as far as Finish before the
    // assignment is complete.
    std::lock_guard lock(mutex_);
    worker_ = std::thread([this] { play(); });
  }

  // A read that is not ok means that the client has sent its last message or the call broke.
  // Inline calls start their reply only then, so the whole request is on record first. The next
  // read starts after the bytes are copied, since incoming_ is reused.
  void OnReadDone(bool ok) override {
    if (inline_) {
      if (ok) {
        server_.add_message(id_, to_bytes(incoming_));
        StartRead(&incoming_);
      } else {
        send_next_inline();
      }
      return;
    }
    std::lock_guard lock(mutex_);
    if (!ok) {
      reads_done_ = true;
    } else {
      const std::string bytes = to_bytes(incoming_);
      server_.add_message(id_, bytes);
      pending_.push_back(bytes);
      StartRead(&incoming_);
    }
    wake_.notify_all();
  }

  // For an inline call each finished write triggers the next one. For a threaded call this
  // releases send(), which waits for writing_ to clear.
  void OnWriteDone(bool ok) override {
    if (inline_) {
      if (ok) {
        send_next_inline();
      } else {
        Finish(::grpc::Status::CANCELLED);
      }
      return;
    }
    std::lock_guard lock(mutex_);
    writing_ = false;
    write_ok_ = ok;
    wake_.notify_all();
  }

  // Does not finish the call: Finish may be called only once, and that is left to play() or to the
  // inline chain, whose next read or write fails.
  void OnCancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    wake_.notify_all();
  }

  void OnDone() override {
    server_.end_call(id_, cancelled_);
    // Finish can run OnDone on the worker itself, and a thread that joins itself would deadlock,
    // so it is detached then. Inline calls have no thread and skip both branches.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else if (worker_.joinable()) {
      worker_.join();
    }
    --server_.live_calls;
    delete this;
  }

 private:
  static std::string to_bytes(const ::grpc::ByteBuffer& buffer) {
    std::vector<::grpc::Slice> slices;
    std::string bytes;
    if (buffer.Dump(&slices).ok()) {
      for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return bytes;
  }

  // Interleaved answers, hangs and delays need a thread that may block; waiting in a callback
  // would hold up gRPC's own threads. A delay of 0 counts as none.
  bool plays_inline() const {
    if (method_ == "KeepAlive" || reply_.contains("per_request") || reply_.value("hang", false) ||
        reply_.value("delay_ms", int64_t{0}) != 0) {
      return false;
    }
    if (const auto messages = reply_.find("messages"); messages != reply_.end()) {
      for (const auto& item : *messages) {
        if (item.value("delay_ms", int64_t{0}) != 0) return false;
      }
    }
    return true;
  }

  // The next scripted message, or the final status after the last one.
  void send_next_inline() {
    const auto messages = reply_.find("messages");
    if (messages != reply_.end() && next_message_ < messages->size()) {
      try {
        // The position advances before the write: with two messages, the end of reading sends 0,
        // the first finished write sends 1 and the second sends the status.
        const std::string bytes = message_bytes(method_, (*messages)[next_message_++]);
        ::grpc::Slice slice(bytes.data(), bytes.size());
        // A member, not a local, because the buffer must live until OnWriteDone.
        outgoing_ = ::grpc::ByteBuffer(&slice, 1);
      } catch (const std::exception& e) {
        Finish(
            ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string("fake server: ") + e.what()));
        return;
      }
      StartWrite(&outgoing_);
      return;
    }
    // Read before Finish, after which OnDone may already have deleted this object.
    if (reply_.value("exit", false)) server_.request_exit();
    Finish(final_status());
  }

  ::grpc::Status final_status() {
    // A reply without "status" ends with code 0, OK. Trailers have to be added before Finish,
    // since they leave together with the status.
    const nlohmann::json s = reply_.value("status", nlohmann::json::object());
    const nlohmann::json trailers = s.value("trailers", nlohmann::json::object());
    for (const auto& [k, v] : trailers.items()) ctx_->AddTrailingMetadata(k, v.get<std::string>());
    return ::grpc::Status(static_cast<::grpc::StatusCode>(s.value("code", 0)),
                          s.value("message", std::string()),
                          from_hex(s.value("details_hex", std::string())));
  }

  // Waits for `ms` or until the call is cancelled; false when cancelled.
  bool pause(int64_t ms) {
    // With 0 ms this does not wait and serves as a check for cancellation.
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
  }

  bool send(const std::string& bytes) {
    ::grpc::Slice slice(bytes.data(), bytes.size());
    outgoing_ = ::grpc::ByteBuffer(&slice, 1);
    {
      // Set before StartWrite, because OnWriteDone may come before StartWrite returns; setting it
      // afterwards would leave the wait below without an end. The lock is released first since
      // OnWriteDone takes it too.
      std::lock_guard lock(mutex_);
      writing_ = true;
    }
    StartWrite(&outgoing_);
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !writing_; });
    return write_ok_;
  }

  // False means that the call was cancelled or a write failed. A script error leaves as an
  // exception and becomes INTERNAL in play().
  bool send_all(const nlohmann::json& messages) {
    for (const auto& item : messages) {
      if (item.contains("delay_ms") && !pause(item["delay_ms"].get<int64_t>())) return false;
      if (!send(message_bytes(method_, item))) return false;
    }
    return true;
  }

  void play() {
    {
      // The constructor holds the lock until worker_ is assigned.
      std::lock_guard lock(mutex_);
    }
    ::grpc::Status status = ::grpc::Status::OK;
    // An exception leaving a thread would end the whole program, so script errors are turned into
    // a status the client can see.
    try {
      status = play_reply();
    } catch (const std::exception& e) {
      status =
          ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string("fake server: ") + e.what());
    }
    // Reached after a cancelled call as well, so "exit" takes effect even if the client did not
    // wait for the answer.
    if (reply_.value("exit", false)) server_.request_exit();
    Finish(status);
  }

  ::grpc::Status play_reply() {
    // Decided before a routed reply is fetched, so "per_request" works only in replies chosen by
    // method.
    const bool client_streams = method_ == "KeepAlive" || reply_.contains("per_request");
    if (!client_streams) {
      // Wait for the request so that it is on record before we answer.
      std::unique_lock lock(mutex_);
      // Waits for the client to finish sending, not just for its first message.
      wake_.wait(lock, [this] { return reads_done_ || cancelled_; });
      if (routed_) {
        // A call cancelled before its request arrived is routed with empty bytes; the pause below
        // then ends it as CANCELLED.
        const std::string request = pending_.empty() ? std::string() : pending_.front();
        lock.unlock();
        reply_ = server_.take_routed_reply(method_, id_, request);
      }
    }
    if (!pause(reply_.value("delay_ms", int64_t{0}))) return ::grpc::Status::CANCELLED;
    const nlohmann::json messages = reply_.value("messages", nlohmann::json::array());
    if (!send_all(messages)) return ::grpc::Status::CANCELLED;
    if (client_streams) {
      // 0 means until the client stops sending. With 2, the call ends after the second answer even
      // if the client still has its side open.
      const int64_t end_after = reply_.value("end_after_requests", int64_t{0});
      int64_t answered = 0;
      while (end_after == 0 || answered < end_after) {
        std::unique_lock lock(mutex_);
        // Messages queued before the client finished are still answered: the loop stops only once
        // pending_ is empty.
        wake_.wait(lock, [this] { return !pending_.empty() || reads_done_ || cancelled_; });
        if (cancelled_) return ::grpc::Status::CANCELLED;
        if (pending_.empty()) break;
        pending_.pop_front();
        // pause() and send() lock the mutex themselves, so holding it here would deadlock.
        lock.unlock();
        ++answered;
        if (reply_.contains("per_request")) {
          const auto& each = reply_["per_request"];
          if (!pause(each.value("delay_ms", int64_t{0}))) return ::grpc::Status::CANCELLED;
          const nlohmann::json answers = each.value("messages", nlohmann::json::array());
          if (!send_all(answers)) return ::grpc::Status::CANCELLED;
        }
      }
    }
    // The scripted messages have been sent by now; the call then stays open until the client
    // cancels or the server's shutdown deadline does.
    if (reply_.value("hang", false)) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return cancelled_; });
      return ::grpc::Status::CANCELLED;
    }
    return final_status();
  }

  FakeZubServer::Impl& server_;
  ::grpc::GenericCallbackServerContext* ctx_;
  std::string method_;
  int id_ = 0;
  // The call's own copy, so set_script does not change a reply that is already playing.
  nlohmann::json reply_;
  ::grpc::ByteBuffer incoming_;
  ::grpc::ByteBuffer outgoing_;
  // Guards the queue and the flags shared between the callbacks and the worker.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> pending_;
  bool reads_done_ = false;
  bool cancelled_ = false;
  bool writing_ = false;
  bool write_ok_ = true;
  bool inline_ = false;
  bool routed_ = false;
  size_t next_message_ = 0;
  std::thread worker_;
};

class Service : public ::grpc::CallbackGenericService {
 public:
  explicit Service(FakeZubServer::Impl& server) : server_(server) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    // The reactor owns itself and is deleted in OnDone.
    return new CallReactor(server_, ctx);
  }

 private:
  FakeZubServer::Impl& server_;
};

}  // namespace

FakeZubServer::FakeZubServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->script = impl_->options.script;
  impl_->service = std::make_unique<Service>(*impl_);
  std::shared_ptr<::grpc::ServerCredentials> credentials;
  // TLS needs both the certificate and the key; with either one empty the server listens in plain
  // text.
  if (!impl_->options.tls_cert_pem.empty() && !impl_->options.tls_key_pem.empty()) {
    ::grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({impl_->options.tls_key_pem, impl_->options.tls_cert_pem});
    credentials = ::grpc::SslServerCredentials(ssl);
  } else {
    credentials = ::grpc::InsecureServerCredentials();
  }
  ::grpc::ServerBuilder builder;
  // gRPC binds with SO_REUSEPORT by default: a second server on a fixed port
  // would then share the first one's connections silently instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // port_ receives the port actually bound, which matters when the address asks for port 0 and the
  // system picks one.
  builder.AddListeningPort(impl_->options.address, credentials, &port_);
  builder.RegisterCallbackGenericService(impl_->service.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || port_ == 0) {
    throw std::runtime_error("fake zub server cannot listen on " + impl_->options.address);
  }
}

FakeZubServer::~FakeZubServer() { shutdown(); }

// Can be called again, as the destructor does: the reset server makes the second call do nothing.
// Wait returns once the calls are done, so no reactor outlives Impl. The recorded calls stay
// readable afterwards.
void FakeZubServer::shutdown() {
  if (impl_->server) {
    // Hanging calls are cancelled by the deadline.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

void FakeZubServer::set_script(nlohmann::json script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
  // A new script starts from its first replies; the recorded calls are kept.
  impl_->next_reply.clear();
}

std::vector<RecordedCall> FakeZubServer::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<RecordedCall> FakeZubServer::calls(const std::string& method) const {
  std::vector<RecordedCall> out;
  // Locks through the other overload, so this one must not hold the mutex. Moving is fine because
  // the loop runs over a copy.
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

std::vector<nlohmann::json> FakeZubServer::record_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

bool FakeZubServer::wait_until(const std::function<bool(const std::vector<RecordedCall>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // `done` runs with the mutex held, so it must look only at the vector it is given; calling
  // calls() from it would deadlock. The result is false if the limit passes first.
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->calls); });
}

bool FakeZubServer::exit_requested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_requested;
}

// Has no time limit, but returns at once if the request has already come.
void FakeZubServer::wait_for_exit_request() const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->exit_requested; });
}

namespace {

// A template because the two request types share these accessors without a common base that has
// them; the inner name differs and is passed in.
template <typename Request>
void fill_request(RecordedRequest& r, const Request& m, const std::string& inner) {
  r.inner = inner;
  r.project_root = m.project_root();
  r.workspace_plane = m.workspace_plane();
  r.payload = m.payload_json();
}

}  // namespace

std::vector<RecordedRequest> read_recorded_requests(const std::filesystem::path& record_file) {
  std::map<int, std::string> methods;
  std::vector<RecordedRequest> out;
  std::ifstream in(record_file);
  // A missing file gives an empty result, and a line that is not a JSON object is skipped.
  for (std::string text; std::getline(in, text);) {
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    const int call = line.value("call", 0);
    const std::string event = line.value("event", std::string());
    // Message lines carry only the call id, so the method is remembered from the start line. If a
    // later server appends to the same file, its start lines replace the earlier methods under the
    // same ids.
    if (event == "start") methods[call] = line.value("method", std::string());
    if (event != "message") continue;
    RecordedRequest r;
    r.call = call;
    r.method = methods[call];
    const std::string bytes = from_hex(line.value("hex", std::string()));
    if (r.method == "Invoke") {
      v1::InvokeRequest m;
      m.ParseFromString(bytes);
      fill_request(r, m, m.method());
    } else if (r.method == "RunOperation") {
      v1::RunOperationRequest m;
      m.ParseFromString(bytes);
      fill_request(r, m, m.operation());
    } else if (r.method == "Shutdown") {
      v1::ShutdownRequest m;
      m.ParseFromString(bytes);
      // A Shutdown request has no payload field, so its reason is stored there. Other methods keep
      // only the call id and the method.
      r.payload = m.reason();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zub::testing
