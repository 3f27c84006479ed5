// Errors as values for the sidecar: short lower-case English texts, some with
// values filled in, wrapped with stage prefixes ("fetch: ", "verify: ") while
// the wrapped error stays reachable as the cause. A default-constructed Error
// means success.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorix {

class Error {
 public:
  Error() = default;  // no error

  // A new error with this text. `kind` optionally tags it so callers can ask
  // Is(kind) through any number of wrappings (like comparing with a sentinel).
  static Error New(std::string text, std::string kind = {}) {
    Error e;
    e.node_ = std::make_shared<Node>(Node{std::move(text), std::move(kind), nullptr});
    return e;
  }

  // "prefix" + cause's text, with the cause kept reachable. Wrapping success
  // gives success.
  static Error Wrap(const std::string& prefix, const Error& cause) {
    if (!cause) return cause;
    Error e;
    e.node_ = std::make_shared<Node>(Node{prefix + cause.text(), {}, cause.node_});
    return e;
  }

  // An error whose text is fully formatted by the caller, with `cause` kept
  // reachable (the "%w" of a formatted text).
  static Error WithCause(std::string text, const Error& cause) {
    Error e;
    e.node_ = std::make_shared<Node>(Node{std::move(text), {}, cause.node_});
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }  // true when failed
  bool ok() const { return node_ == nullptr; }

  const std::string& text() const {
    static const std::string kEmpty;
    return node_ ? node_->text : kEmpty;
  }

  Error cause() const {
    Error e;
    if (node_) e.node_ = node_->cause;
    return e;
  }

  // True when this error or any error it wraps carries `kind`.
  bool Is(const std::string& kind) const {
    for (auto n = node_; n; n = n->cause) {
      if (!n->kind.empty() && n->kind == kind) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::string kind;
    std::shared_ptr<Node> cause;
  };
  std::shared_ptr<Node> node_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorix
