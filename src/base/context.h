// Cancellable contexts: the one way every task learns that it must stop.
//
// A Context is a cheap handle to shared state; copies refer to the same node.
// Cancelling a node cancels all of its children; a child may add a deadline,
// after which it behaves as cancelled with `deadlineExceeded`. All members are
// thread-safe. Callbacks registered with `onCancel` run exactly once, on the
// thread that cancels (or on the deadline timer thread), never under a lock
// held by the caller of `onCancel`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zarn {

using Clock = std::chrono::steady_clock;

class Context;

// Keeps an `onCancel` callback registered; destroying it unregisters the
// callback and, if the callback is running on another thread, waits for it.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<State> state_;
};

class Context {
 public:
  // A root context that is never cancelled unless `cancel` is called.
  static Context background();

  // A child cancelled with this context, or on its own `cancel`.
  Context child() const;
  // A child that also expires at `deadline` (the earlier of its own and the parent's).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  void cancel() const;
  bool cancelled() const;
  // nullopt while live; otherwise an error with the Cancelled payload:
  // "context canceled" or "context deadline exceeded".
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Runs `callback` once when this context is cancelled; at once (on this thread)
  // when it already is. The returned registration must outlive the interest.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> callback) const;

  // Blocks until cancelled or `timeout` passes; true when cancelled.
  bool waitFor(Clock::duration timeout) const;
  // Blocks until cancelled; returns err().
  Error wait() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace zarn
