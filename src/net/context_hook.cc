#include "net/context_hook.h"

#include <boost/asio/post.hpp>

namespace zarn::net {

ContextHook::ContextHook(const Context& ctx, boost::asio::any_io_executor executor,
                         std::function<void()> action)
    : state_(std::make_shared<State>(State{std::move(action), true})) {
  registration_ = ctx.onCancel([state = state_, executor] {
    boost::asio::post(executor, [state] {
      if (state->live) {
        state->live = false;
        state->action();
      }
    });
  });
}

ContextHook::~ContextHook() { reset(); }

ContextHook& ContextHook::operator=(ContextHook&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    registration_ = std::move(other.registration_);
  }
  return *this;
}

void ContextHook::reset() {
  // Unregister first: this waits for a callback running on another thread,
  // so nothing is posted after `live` is cleared.
  registration_.reset();
  if (state_) {
    state_->live = false;
    state_.reset();
  }
}

}  // namespace zarn::net
