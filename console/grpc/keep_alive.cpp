/*
 * Runs one stream on its own thread, sending the same request bytes again after each answer and a
 * pause. The thread publishes its stack-held RawCall through call_, so that abort() can cancel it
 * from another thread; mutex_ guards call_, aborted_ and finished_.
 */
#include "console/grpc/keep_alive.h"

#include "console/grpc/raw_call.h"
#include "quorix/strict_proto/strict_decode.h"

namespace zub::grpc {

// thread_ is declared last, so the members that run() uses are ready before it starts.
KeepAlive::KeepAlive(ZubServiceClient client, std::chrono::milliseconds interval)
    : client_(std::move(client)), interval_(interval), thread_([this] { run(); }) {}

KeepAlive::~KeepAlive() { abort(); }

void KeepAlive::abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (call_ != nullptr) call_->cancel();
  }
  wake_.notify_all();
  // A thread cannot join itself, and a second abort() finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool KeepAlive::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void KeepAlive::run() {
  service::v1::KeepAliveRequest request;
  request.set_client_id(client_.interceptor().client_id());
  request.set_facade(client_.interceptor().facade());
  const std::string bytes = request.SerializeAsString();
  {
    RawCall call(client_.channel(), client_.stub(), client_.interceptor(),
                 method_path("KeepAlive"));
    bool go = false;
    {
      // An abort() that came first is seen here, and the stream is then not opened.
      std::lock_guard lock(mutex_);
      go = !aborted_;
      if (go) call_ = &call;
    }
    // The metadata (and with it the token) goes out once, as the stream opens.
    if (go && call.start() && call.write(bytes)) {
      service::v1::KeepAliveResponse answer;
      while (std::optional<std::string> message = call.read()) {
        if (!quorix::strict_proto::StrictParse(*message, answer)) break;
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, interval_, [this] { return aborted_; })) break;
        lock.unlock();
        if (!call.write(bytes)) break;
      }
    }
    // Cleared while the call still exists, so abort() cannot reach a destroyed one.
    std::lock_guard lock(mutex_);
    call_ = nullptr;
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
}

}  // namespace zub::grpc
