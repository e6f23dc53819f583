// Ties a cancellable Context to work on an Asio executor: when the context
// ends, an action runs on that executor (Context callbacks run on whatever
// thread cancels, while our sockets may only be touched on their executor).
//
// Owned by the object whose action it runs. Create and destroy it on the
// executor (a single-threaded io_context or a strand); after destruction the
// action never runs.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"

namespace zarn::net {

class ContextHook {
 public:
  ContextHook() = default;
  // `action` runs once, posted to `executor`, after `ctx` ends (also when it has already ended).
  ContextHook(const Context& ctx, boost::asio::any_io_executor executor, std::function<void()> action);
  ~ContextHook();
  ContextHook(ContextHook&&) noexcept = default;
  ContextHook& operator=(ContextHook&& other) noexcept;
  ContextHook(const ContextHook&) = delete;
  ContextHook& operator=(const ContextHook&) = delete;

  // Forgets the action: it will not run.
  void reset();

 private:
  struct State {
    std::function<void()> action;
    bool live = true;  // read and written on the executor only
  };
  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

}  // namespace zarn::net
