/*
 * Runs one gRPC call on the asynchronous generic stub and makes it blocking: each operation is
 * queued and wait() then takes the next event from the call's own completion queue. This relies on
 * having one operation outstanding at a time. The order is start(), then writes, writes_done() and
 * reads, then finish(). A registry shared by the whole process holds the contexts under a mutex,
 * so that cancel_all_calls() can reach them from another thread.
 */
#include "console/grpc/raw_call.h"

#include <grpcpp/support/byte_buffer.h>

#include <mutex>
#include <set>
#include <vector>

namespace zub::grpc {
namespace {

// The set borrows its pointers: start() inserts one and the destructor erases it before the
// context dies, both under the mutex. Once closed is set, nothing here clears it.
struct Registry {
  std::mutex mutex;
  std::set<::grpc::ClientContext*> calls;
  bool closed = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: calls may outlive statics
  return *r;
}

// wait() does not look at the tag, so the numbers only tell operations apart and steer nothing.
void* tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

std::string to_bytes(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

void cancel_all_calls(bool refuse_new) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Set under the same lock as the loop: a concurrent start() has either registered already and is
  // cancelled below, or finds the flag and refuses.
  if (refuse_new) r.closed = true;
  for (auto* c : r.calls) c->TryCancel();
}

RawCall::RawCall(std::shared_ptr<::grpc::Channel> channel, ::grpc::GenericStub& stub,
                 const TokenInterceptor& interceptor, std::string path,
                 std::optional<std::chrono::milliseconds> time_limit)
    : channel_(std::move(channel)), stub_(stub), interceptor_(interceptor), path_(std::move(path)) {
  // The deadline is absolute and counts from construction, not from start(); it covers the whole
  // call, streaming included.
  if (time_limit) context_.set_deadline(std::chrono::system_clock::now() + *time_limit);
}

RawCall::~RawCall() {
  // Cancelling first keeps finish() from waiting for a server that is still busy.
  if (started_ && !finished_) {
    context_.TryCancel();
    finish();
  }
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Erasing does nothing for a call that was refused before it registered.
    r.calls.erase(&context_);
  }
  // gRPC wants a queue shut down and drained before destruction; Next() returns false once it is
  // empty.
  queue_.Shutdown();
  void* t = nullptr;
  bool ok = false;
  while (queue_.Next(&t, &ok)) {
  }
}

bool RawCall::wait() {
  void* t = nullptr;
  bool ok = false;
  if (!queue_.Next(&t, &ok)) return false;
  return ok;
}

bool RawCall::start() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) {
      failure_ = local_status(::grpc::StatusCode::CANCELLED, "client is shutting down");
      return false;
    }
    r.calls.insert(&context_);
  }
  // Passing false only looks at the state without starting a connection, so an idle channel goes
  // on to the call.
  const auto state = channel_->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    failure_ = local_status(::grpc::StatusCode::UNKNOWN, "Service was not ready: transport error");
    return false;
  }
  if (auto stamped = interceptor_.call(context_); !stamped) {
    failure_ = local_status(::grpc::StatusCode::INTERNAL, stamped.error());
    return false;
  }
  stream_ = stub_.PrepareCall(&context_, path_, &queue_);
  if (!stream_) {
    failure_ = local_status(::grpc::StatusCode::UNKNOWN,
                            "Service was not ready: call could not be created");
    return false;
  }
  // From here on there is a stream that the destructor must finish; the earlier failures leave
  // this false.
  started_ = true;
  stream_->StartCall(tag(1));
  if (!wait()) {
    failure_ = finish();
    return false;
  }
  return true;
}

bool RawCall::write(std::string_view bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  ::grpc::ByteBuffer buffer(&slice, 1);
  stream_->Write(buffer, tag(2));
  return wait();
}

bool RawCall::writes_done() {
  stream_->WritesDone(tag(3));
  return wait();
}

std::optional<std::string> RawCall::read() {
  ::grpc::ByteBuffer buffer;
  stream_->Read(&buffer, tag(4));
  if (!wait()) return std::nullopt;
  return to_bytes(buffer);
}

CallStatus RawCall::finish() {
  // Finish may be issued once per call, so later callers, the destructor among them, rely on the
  // saved status.
  if (finished_) return final_;
  finished_ = true;
  ::grpc::Status status;
  stream_->Finish(&status, tag(5));
  wait();
  final_.code = status.error_code();
  final_.message = status.error_message();
  final_.details = status.error_details();
  // The trailing metadata are views into the context, so they are copied to let the status outlive
  // the call.
  for (const auto& [key, value] : context_.GetServerTrailingMetadata()) {
    // The status itself is already in code, message and details.
    if (key == "grpc-status" || key == "grpc-message" || key == "grpc-status-details-bin") continue;
    final_.metadata.emplace_back(std::string(key.data(), key.size()),
                                 std::string(value.data(), value.size()));
  }
  return final_;
}

void RawCall::cancel() { context_.TryCancel(); }

}  // namespace zub::grpc
