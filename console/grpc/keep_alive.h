// The keep-alive of an unlocked session: one KeepAlive stream, one message at
// once and one more a fixed interval after each answer. It ends silently when
// the stream ends, and promptly when it is aborted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "console/grpc/client.h"

namespace zub::grpc {

inline constexpr std::chrono::milliseconds kKeepAliveInterval{20000};

class RawCall;

class KeepAlive {
 public:
  KeepAlive(ZubServiceClient client, std::chrono::milliseconds interval);
  // Aborts and joins the task.
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Ends the stream at once (also in the middle of a wait) and joins the task.
  void abort();
  // True once the task has ended, by itself or by abort().
  bool finished() const;

 private:
  void run();

  ZubServiceClient client_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool aborted_ = false;
  bool finished_ = false;
  RawCall* call_ = nullptr;
  std::thread thread_;
};

}  // namespace zub::grpc
