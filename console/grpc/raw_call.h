// One blocking call on the generic stub, in raw bytes. Owning the byte level
// lets the client give exactly the statuses it promises for missing answers
// and undecodable messages. Every call can be cancelled from another thread
// and always drains its completion queue before it is destroyed.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/grpc/status_text.h"
#include "console/grpc/token_interceptor.h"

namespace zub::grpc {

class RawCall {
 public:
  // `path` is the full method path ("/service.v1.ZubService/Ping").
  RawCall(std::shared_ptr<::grpc::Channel> channel, ::grpc::GenericStub& stub,
          const TokenInterceptor& interceptor, std::string path,
          std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
  ~RawCall();
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;

  // Opens the call. On false, failure() holds the status it failed with.
  bool start();
  // Sends one message; false when the call can no longer take messages.
  bool write(std::string_view bytes);
  bool writes_done();
  // Next message of the answer stream; nullopt when the stream has ended
  // (then finish() tells how).
  std::optional<std::string> read();
  // Final status of the call (waits for it).
  CallStatus finish();
  // Cancels the call from any thread; blocked operations return at once.
  void cancel();

  const CallStatus& failure() const { return failure_; }

 private:
  bool wait();

  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub& stub_;
  const TokenInterceptor& interceptor_;
  std::string path_;
  ::grpc::ClientContext context_;
  ::grpc::CompletionQueue queue_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> stream_;
  bool started_ = false;
  bool finished_ = false;
  CallStatus final_;
  CallStatus failure_;
};

// Cancels every call in flight and, with `refuse_new`, every later one; for
// the end of the program, so that every thread blocked in a call can be
// joined.
void cancel_all_calls(bool refuse_new = true);

}  // namespace zub::grpc
