// Mutexes that admit waiters in the order in which they asked (ticket locks).
// The console's session, target and update locks are of this kind so that a
// command that waited first runs first, whatever the thread scheduler does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zub::console {

// A ticket lock: lock() draws a ticket and waits until it is served.
// Satisfies BasicLockable, so std::unique_lock / std::lock_guard work with it.
class TicketMutex {
 public:
  TicketMutex() = default;
  TicketMutex(const TicketMutex&) = delete;
  TicketMutex& operator=(const TicketMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    served_.wait(guard, [&] { return now_serving_ == ticket; });
  }

  // Tickets handed out so far (held or waiting); for tests of the ordering.
  std::uint64_t tickets_drawn() {
    std::lock_guard<std::mutex> guard(mutex_);
    return next_ticket_;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++now_serving_;
    }
    // Every waiter checks whether its ticket is now served.
    served_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable served_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

// A value reachable only while holding its FIFO lock.
template <typename T>
class FifoLocked {
 public:
  class Guard {
   public:
    explicit Guard(FifoLocked& owner) : owner_(&owner) { owner_->mutex_.lock(); }
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->mutex_.unlock();
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    FifoLocked* owner_;
  };

  FifoLocked() = default;
  explicit FifoLocked(T value) : value_(std::move(value)) {}

  // Waits (first come, first served) and returns the guard holding the lock.
  Guard lock() { return Guard(*this); }

 private:
  TicketMutex mutex_;
  T value_{};
};

}  // namespace zub::console
