/*
 * Builds cancellation contexts as a tree of shared nodes, where a child owns its parent and a
 * parent only watches its children. State is read upwards: Err and Deadline walk from a node to
 * the root. Wake-ups go downwards, so Cancel sets one flag and WakeTree makes the waiters below
 * look again.
 */
#include "quorix/sdk/context.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorix::sdk {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  uint64_t wakes = 0;  // bumped by every cancellation at or above this node
  std::vector<std::weak_ptr<Node>> children;
};

Context::Context() : node_(std::make_shared<Node>()) {}

Context Context::Derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<Node>();
  child->parent = node_;
  child->deadline = deadline;
  std::lock_guard lock(node_->mu);
  auto& kids = node_->children;
  // Ended children are dropped only here, when the next one is derived.
  kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
             kids.end());
  kids.push_back(child);
  return Context(child);
}

Context Context::WithCancel() const { return Derive(std::nullopt); }

Context Context::WithDeadline(Clock::time_point deadline) const { return Derive(deadline); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout);
}

// Wakes every waiter at or below `n` so it re-reads the chain's state.
void Context::WakeTree(const std::shared_ptr<Node>& n) {
  // Strong references keep the children alive after mu is released, so no two node locks are held
  // at once.
  std::vector<std::shared_ptr<Node>> kids;
  {
    std::lock_guard lock(n->mu);
    ++n->wakes;
    n->cv.notify_all();
    for (auto& w : n->children) {
      if (auto k = w.lock()) kids.push_back(std::move(k));
    }
  }
  for (auto& k : kids) WakeTree(k);
}

void Context::Cancel() const {
  {
    std::lock_guard lock(node_->mu);
    // Set before WakeTree, or a woken waiter could find nothing canceled and sleep again.
    node_->canceled = true;
  }
  WakeTree(node_);
}

Error Context::Err() const {
  auto now = Clock::now();
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    std::lock_guard lock(n->mu);
    // The nearest node decides: a child past its own deadline reports that even if its parent is
    // canceled.
    if (n->canceled) return Error::New("context canceled", kCanceledKind);
    if (n->deadline && now >= *n->deadline) {
      return Error::New("context deadline exceeded", kDeadlineKind);
    }
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

bool Context::Wait(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(node_->mu);
      seen = node_->wakes;
    }
    // Err() takes the locks of the whole chain, so it runs unlocked; a
    // cancellation in between bumps `wakes` and the wait below returns.
    if (Done()) return true;
    std::unique_lock lock(node_->mu);
    if (!node_->cv.wait_until(lock, until, [&] { return node_->wakes != seen; })) break;
  }
  // False only when the full wait passed with no cancellation or deadline.
  return Done();
}

}  // namespace quorix::sdk
