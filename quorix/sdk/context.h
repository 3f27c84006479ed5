// Cancellation and deadlines for every call that may wait on the network or a
// timer. A Context is a cheap handle: copies share one state. Deriving gives a
// child that ends when its parent ends, when its own deadline passes or when
// it is cancelled itself; ending a child never touches its parent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "quorix/internal/errs/errs.h"

namespace quorix::sdk {

// Kinds of the two errors an ended context reports (see Error::Is).
inline constexpr char kCanceledKind[] = "context.canceled";
inline constexpr char kDeadlineKind[] = "context.deadline_exceeded";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A new root context that never ends unless cancelled.
  Context();
  static Context Background() { return Context(); }

  // A child that can be cancelled on its own.
  Context WithCancel() const;
  // A child that ends at `deadline` (or earlier when this context ends).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and every context derived from it. Idempotent.
  void Cancel() const;

  bool Done() const { return !Err().ok(); }
  // Success while live; "context canceled" or "context deadline exceeded".
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns early with true when the context ends first.
  bool Wait(Clock::duration d) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Context Derive(std::optional<Clock::time_point> deadline) const;
  static void WakeTree(const std::shared_ptr<Node>& n);
  std::shared_ptr<Node> node_;
};

}  // namespace quorix::sdk
