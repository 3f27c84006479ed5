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
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

namespace {

constexpr std::string_view kPrefix = "/service.v1.ZubService/";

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
  if (item.contains("hex")) return from_hex(item["hex"].get<std::string>());
  auto message = answer_type(method);
  if (!message) throw std::runtime_error("no answer type for " + method);
  const std::string json = item.value("json", nlohmann::json::object()).dump();
  if (!google::protobuf::util::JsonStringToMessage(json, message.get()).ok()) {
    throw std::runtime_error("script message does not fit " + method + ": " + json);
  }
  if (const auto text = item.find("result_text"); text != item.end()) {
    const auto* field = message->GetDescriptor()->FindFieldByName("result_json");
    if (field == nullptr) throw std::runtime_error("no result_json in " + method);
    message->GetReflection()->SetString(message.get(), field, text->get<std::string>());
  }
  return message->SerializeAsString();
}

nlohmann::json text_reply(const std::string& result) {
  return {{"messages", {{{"result_text", result}}}}};
}

// What the stand-in answers for the local server's device methods when the
// script says nothing: an empty device list, a target that is ready at the
// script's version, and requests that succeed.
std::optional<nlohmann::json> local_server_default(const std::string& key,
                                                   const std::string& version) {
  if (key == "Invoke:list_managed_devices") return text_reply("[]");
  if (key == "Invoke:probe_remote_host") {
    return text_reply(
        nlohmann::json({{"ZubInstalled", true}, {"ZubVersion", version}, {"ListenReady", true}})
            .dump());
  }
  if (key == "Invoke:register_managed_device" || key == "Invoke:remove_managed_device" ||
      key == "Invoke:ensure_remote_service") {
    return text_reply("{}");
  }
  if (key == "RunOperation:provision_remote_host") {
    return nlohmann::json{
        {"messages",
         {{{"json", {{"operationId", "op-1"}, {"event", {{"message", "provisioned"}}}}}},
          {{"json", {{"operationId", "op-1"}, {"done", true}}}, {"result_text", "{}"}}}}};
  }
  return std::nullopt;
}

// The first request names the inner method of an Invoke or the operation of
// a RunOperation; replies may be scripted under "Invoke:<method>".
std::string inner_name(const std::string& method, const std::string& request) {
  if (method == "Invoke") {
    v1::InvokeRequest r;
    if (r.ParseFromString(request)) return r.method();
  } else if (method == "RunOperation") {
    v1::RunOperationRequest r;
    if (r.ParseFromString(request)) return r.operation();
  }
  return {};
}

}  // namespace

struct FakeZubServer::Impl {
  FakeServerOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  nlohmann::json script;
  std::map<std::string, size_t> next_reply;
  std::vector<RecordedCall> calls;
  std::vector<nlohmann::json> lines;
  bool exit_requested = false;
  std::atomic<int> live_calls{0};
  std::unique_ptr<::grpc::CallbackGenericService> service;
  std::unique_ptr<::grpc::Server> server;

  void record(nlohmann::json line) {
    if (options.record_file) {
      std::ofstream(*options.record_file, std::ios::app) << line.dump() << "\n";
    }
    lines.push_back(std::move(line));
    changed.notify_all();
  }

  nlohmann::json take_reply(const std::string& method, const std::string& inner) {
    {
      std::unique_lock lock(mutex);
      const std::string key = method + ":" + inner;
      if (!inner.empty() && scripted(key)) {
        lock.unlock();
        return take_reply(key);
      }
      if (!inner.empty() && !scripted(method)) {
        if (auto reply =
                local_server_default(key, script.value("version", std::string("1.13.99")))) {
          return *reply;
        }
      }
    }
    return take_reply(method);
  }

  bool scripted(const std::string& key) const {
    const auto calls_it = script.find("calls");
    if (calls_it == script.end() || !calls_it->is_object()) return false;
    const auto list_it = calls_it->find(key);
    return list_it != calls_it->end() && list_it->is_array() && !list_it->empty();
  }

  nlohmann::json take_reply(const std::string& method) {
    std::lock_guard lock(mutex);
    const auto calls_it = script.find("calls");
    const auto list_it =
        calls_it != script.end() && calls_it->is_object() ? calls_it->find(method) : calls_it;
    if (calls_it != script.end() && calls_it->is_object() && list_it != calls_it->end() &&
        list_it->is_array() && !list_it->empty()) {
      const auto& list = *list_it;
      size_t& n = next_reply[method];
      const size_t index = std::min(n, list.size() - 1);
      ++n;
      return list[index];
    }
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
    return {{"status", {{"code", 12}, {"message", "not scripted: " + method}}}};
  }

  int start_call(const std::string& method, const ::grpc::GenericCallbackServerContext& ctx) {
    std::lock_guard lock(mutex);
    RecordedCall call;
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
    method_ = path.substr(0, kPrefix.size()) == kPrefix ? path.substr(kPrefix.size()) : path;
    id_ = server_.start_call(method_, *ctx);
    // Invoke and RunOperation choose their reply once the request is read.
    deferred_ = method_ == "Invoke" || method_ == "RunOperation";
    if (!deferred_) reply_ = server_.take_reply(method_);
    ++server_.live_calls;
    inline_ = !deferred_ && plays_inline();
    StartRead(&incoming_);
    if (inline_) return;
    std::lock_guard lock(mutex_);
    worker_ = std::thread([this] { play(); });
  }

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

  void OnCancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    wake_.notify_all();
  }

  void OnDone() override {
    server_.end_call(id_, cancelled_);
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
        const std::string bytes = message_bytes(method_, (*messages)[next_message_++]);
        ::grpc::Slice slice(bytes.data(), bytes.size());
        outgoing_ = ::grpc::ByteBuffer(&slice, 1);
      } catch (const std::exception& e) {
        Finish(
            ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string("fake server: ") + e.what()));
        return;
      }
      StartWrite(&outgoing_);
      return;
    }
    if (reply_.value("exit", false)) server_.request_exit();
    Finish(final_status());
  }

  ::grpc::Status final_status() {
    const nlohmann::json s = reply_.value("status", nlohmann::json::object());
    const nlohmann::json trailers = s.value("trailers", nlohmann::json::object());
    for (const auto& [k, v] : trailers.items()) ctx_->AddTrailingMetadata(k, v.get<std::string>());
    return ::grpc::Status(static_cast<::grpc::StatusCode>(s.value("code", 0)),
                          s.value("message", std::string()),
                          from_hex(s.value("details_hex", std::string())));
  }

  // Waits for `ms` or until the call is cancelled; false when cancelled.
  bool pause(int64_t ms) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
  }

  bool send(const std::string& bytes) {
    ::grpc::Slice slice(bytes.data(), bytes.size());
    outgoing_ = ::grpc::ByteBuffer(&slice, 1);
    {
      std::lock_guard lock(mutex_);
      writing_ = true;
    }
    StartWrite(&outgoing_);
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !writing_; });
    return write_ok_;
  }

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
    if (deferred_) {
      std::string request;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return reads_done_ || cancelled_; });
        if (!pending_.empty()) request = pending_.front();
      }
      reply_ = server_.take_reply(method_, inner_name(method_, request));
    }
    try {
      status = play_reply();
    } catch (const std::exception& e) {
      status =
          ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string("fake server: ") + e.what());
    }
    if (reply_.value("exit", false)) server_.request_exit();
    Finish(status);
  }

  ::grpc::Status play_reply() {
    const bool client_streams = method_ == "KeepAlive" || reply_.contains("per_request");
    if (!client_streams) {
      // Wait for the request so that it is on record before we answer.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return reads_done_ || cancelled_; });
    }
    if (!pause(reply_.value("delay_ms", int64_t{0}))) return ::grpc::Status::CANCELLED;
    const nlohmann::json messages = reply_.value("messages", nlohmann::json::array());
    if (!send_all(messages)) return ::grpc::Status::CANCELLED;
    if (client_streams) {
      const int64_t end_after = reply_.value("end_after_requests", int64_t{0});
      int64_t answered = 0;
      while (end_after == 0 || answered < end_after) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !pending_.empty() || reads_done_ || cancelled_; });
        if (cancelled_) return ::grpc::Status::CANCELLED;
        if (pending_.empty()) break;
        pending_.pop_front();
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
  nlohmann::json reply_;
  ::grpc::ByteBuffer incoming_;
  ::grpc::ByteBuffer outgoing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> pending_;
  bool reads_done_ = false;
  bool cancelled_ = false;
  bool writing_ = false;
  bool write_ok_ = true;
  bool inline_ = false;
  bool deferred_ = false;
  size_t next_message_ = 0;
  std::thread worker_;
};

class Service : public ::grpc::CallbackGenericService {
 public:
  explicit Service(FakeZubServer::Impl& server) : server_(server) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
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
  if (!impl_->options.tls_cert_pem.empty() && !impl_->options.tls_key_pem.empty()) {
    ::grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({impl_->options.tls_key_pem, impl_->options.tls_cert_pem});
    credentials = ::grpc::SslServerCredentials(ssl);
  } else {
    credentials = ::grpc::InsecureServerCredentials();
  }
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(impl_->options.address, credentials, &port_);
  builder.RegisterCallbackGenericService(impl_->service.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || port_ == 0) {
    throw std::runtime_error("fake zub server cannot listen on " + impl_->options.address);
  }
}

FakeZubServer::~FakeZubServer() { shutdown(); }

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
  impl_->next_reply.clear();
}

std::vector<RecordedCall> FakeZubServer::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<RecordedCall> FakeZubServer::calls(const std::string& method) const {
  std::vector<RecordedCall> out;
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
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->calls); });
}

bool FakeZubServer::exit_requested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_requested;
}

void FakeZubServer::wait_for_exit_request() const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->exit_requested; });
}

namespace {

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
  for (std::string text; std::getline(in, text);) {
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    const int call = line.value("call", 0);
    const std::string event = line.value("event", std::string());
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
      r.payload = m.reason();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zub::testing
