#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zarn {

// One registered callback. `mu` guards the run/unregister hand-over between a
// cancelling thread and the registration's owner. The registration keeps its
// context alive, so a callback on a context nobody else holds still fires on
// the parent's cancel or the deadline; the cycle through the node's callback
// list ends when the callback is unregistered or handed to a canceller.
struct CancelRegistration::State {
  std::shared_ptr<Context::Node> node;
  std::uint64_t id = 0;
  std::function<void()> callback;

  std::mutex mu;
  std::condition_variable cv;
  bool removed = false;  // unregistered: must not start
  bool running = false;
  std::thread::id runner;
};

namespace {

class DeadlineTimer;

}  // namespace

// Shared state of one context. Parents are held strongly (a live child keeps
// its ancestors' deadlines and cancellation), children weakly (a dropped child
// never lingers in its parent). Locks are never nested: cancellation copies
// what it needs under a node's lock and acts after releasing it.
struct Context::Node {
  // The timer may touch `raw` only under its lock: a node whose entry is still
  // queued is alive or blocked in its destructor on that lock.
  struct TimerTarget {
    Node* raw;
    std::weak_ptr<Node> weak;
  };
  using Registration = std::shared_ptr<CancelRegistration::State>;

  std::shared_ptr<Node> parent;
  // Fixed before the node is shared. `deadline` is the earliest along the
  // chain; `ownsTimer` when it is this node's own and needs the timer.
  std::optional<Clock::time_point> deadline;
  bool ownsTimer = false;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::unordered_map<Node*, std::weak_ptr<Node>> children;
  std::map<std::uint64_t, Registration> callbacks;  // registration order
  std::uint64_t nextId = 1;

  // Guarded by the timer's lock: this node's entry in the timer queue.
  bool timerArmed = false;
  std::multimap<Clock::time_point, TimerTarget>::iterator timerEntry;

  ~Node();
  void cancelWith(const Error& error);
};

namespace {

Error canceledError() { return Error::withPayload("context canceled", Cancelled{false}); }
Error deadlineError() { return Error::withPayload("context deadline exceeded", Cancelled{true}); }

// Fires deadlines that nobody polls. One thread, started with the first
// deadline and never stopped: the object is deliberately leaked so that
// contexts used during static destruction at process exit still find it.
// Thread-safe.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed, see above
    return *timer;
  }

  void arm(const std::shared_ptr<Context::Node>& node, Clock::time_point when) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    node->timerEntry = queue_.emplace(when, Context::Node::TimerTarget{node.get(), node});
    node->timerArmed = true;
    if (node->timerEntry == queue_.begin()) {
      cv_.notify_one();
    }
  }

  void disarm(Context::Node* node) {
    std::lock_guard lock(mu_);
    if (node->timerArmed) {
      queue_.erase(node->timerEntry);
      node->timerArmed = false;
    }
  }

 private:
  DeadlineTimer() = default;

  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point next = queue_.begin()->first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      std::vector<std::weak_ptr<Context::Node>> due;
      const Clock::time_point now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        // Not through a strong reference: dropping the last one here would
        // run the node's destructor, which takes this lock.
        queue_.begin()->second.raw->timerArmed = false;
        due.push_back(std::move(queue_.begin()->second.weak));
        queue_.erase(queue_.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        // The strong reference ends before the lock is retaken, since a
        // node's destructor takes the lock itself.
        if (auto node = weak.lock()) {
          node->cancelWith(deadlineError());
        }
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<Clock::time_point, Context::Node::TimerTarget> queue_;
};

// Clock::now() + timeout without overflowing for very long timeouts.
Clock::time_point deadlineAfter(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

Context::Node::~Node() {
  // A node's timer entry holds only a weak reference: drop it here so that a
  // long deadline on a short-lived context does not occupy the queue.
  if (ownsTimer) {
    DeadlineTimer::instance().disarm(this);
  }
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(this);
  }
}

void Context::Node::cancelWith(const Error& error) {
  std::vector<std::shared_ptr<Node>> kids;
  std::map<std::uint64_t, Registration> toRun;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) {
      return;
    }
    err = error;
    done.store(true, std::memory_order_release);
    kids.reserve(children.size());
    for (auto& [raw, weak] : children) {
      if (auto kid = weak.lock()) {
        kids.push_back(std::move(kid));
      }
    }
    children.clear();
    toRun.swap(callbacks);
    cv.notify_all();
  }
  if (ownsTimer) {
    DeadlineTimer::instance().disarm(this);
  }
  for (auto& [id, state] : toRun) {
    {
      std::lock_guard lock(state->mu);
      if (state->removed) {
        continue;
      }
      state->running = true;
      state->runner = std::this_thread::get_id();
    }
    // The registration's owner may destroy it from inside the callback, so
    // the callback is moved out and owned here while it runs.
    std::function<void()> callback = std::move(state->callback);
    callback();
    callback = nullptr;
    {
      std::lock_guard lock(state->mu);
      state->running = false;
      state->removed = true;
    }
    state->cv.notify_all();
  }
  // Children inherit the cause: a parent's expiry is their expiry too.
  for (auto& kid : kids) {
    kid->cancelWith(error);
  }
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  std::shared_ptr<State> state = std::move(state_);
  state_.reset();
  if (!state) {
    return;
  }
  {
    std::lock_guard lock(state->node->mu);
    if (state->node->callbacks.erase(state->id) == 1) {
      return;  // never handed to a canceller: it will not run
    }
  }
  // A canceller has taken the callback: keep it from starting, or wait until
  // it has finished unless it is this very thread that runs it.
  std::unique_lock lock(state->mu);
  state->removed = true;
  if (state->running && state->runner != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->running; });
  }
}

Context Context::background() { return Context(std::make_shared<Node>()); }

namespace {

// A child of `parent`, complete before any other thread can see it (cancellers
// reach it through the parent's list), cancelled at once when the parent
// already is.
std::shared_ptr<Context::Node> newChild(const std::shared_ptr<Context::Node>& parent,
                                        std::optional<Clock::time_point> deadline) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  node->deadline = parent->deadline;
  if (deadline.has_value() && (!node->deadline.has_value() || *deadline < *node->deadline)) {
    node->deadline = deadline;
    node->ownsTimer = true;
  }
  std::optional<Error> inherited;
  {
    std::lock_guard lock(parent->mu);
    if (parent->done.load(std::memory_order_relaxed)) {
      inherited = parent->err;
    } else {
      parent->children.emplace(node.get(), node);
    }
  }
  if (inherited.has_value()) {
    node->cancelWith(*inherited);
  } else if (node->ownsTimer) {
    if (*node->deadline <= Clock::now()) {
      node->cancelWith(deadlineError());
    } else {
      DeadlineTimer::instance().arm(node, *node->deadline);
    }
  }
  return node;
}

}  // namespace

Context Context::child() const { return Context(newChild(node_, std::nullopt)); }

Context Context::withDeadline(Clock::time_point deadline) const { return Context(newChild(node_, deadline)); }

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(deadlineAfter(timeout)); }

void Context::cancel() const { node_->cancelWith(canceledError()); }

bool Context::cancelled() const { return node_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::err() const {
  if (!cancelled()) {
    return std::nullopt;
  }
  std::lock_guard lock(node_->mu);
  return node_->err;
}

std::optional<Clock::time_point> Context::deadline() const { return node_->deadline; }

CancelRegistration Context::onCancel(std::function<void()> callback) const {
  CancelRegistration registration;
  {
    std::lock_guard lock(node_->mu);
    if (!node_->done.load(std::memory_order_relaxed)) {
      auto state = std::make_shared<CancelRegistration::State>();
      state->node = node_;
      state->id = node_->nextId++;
      state->callback = std::move(callback);
      node_->callbacks.emplace(state->id, state);
      registration.state_ = std::move(state);
      return registration;
    }
  }
  callback();
  return registration;
}

bool Context::waitFor(Clock::duration timeout) const {
  const Clock::time_point until = deadlineAfter(timeout);
  std::unique_lock lock(node_->mu);
  return node_->cv.wait_until(lock, until, [&] { return node_->done.load(std::memory_order_relaxed); });
}

Error Context::wait() const {
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return node_->done.load(std::memory_order_relaxed); });
  return *node_->err;
}

}  // namespace zarn
