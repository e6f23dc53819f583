#include "pairing/recovery.h"

#include <functional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pairing/enrollment.h"

namespace zarn::pairing {

namespace {

namespace asio = boost::asio;

constexpr char kRestored[] = "relay registration restored with existing identity\n";

// The guard travels with the result and is released on the executor itself,
// so the thread touches nothing of the event loop after posting.
template <class Handler>
void startThread(const asio::any_io_executor& executor, std::shared_ptr<std::function<Status()>> work,
                 Handler handler) {
  auto guard = asio::make_work_guard(executor);
  std::thread([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
    Status result = (*work)();
    auto target = asio::get_associated_executor(handler, guard.get_executor());
    asio::post(target, [handler = std::move(handler), guard = std::move(guard),
                        result = std::move(result)]() mutable {
      guard.reset();
      std::move(handler)(std::move(result));
    });
  }).detach();
}

// Runs blocking `work` on a thread of its own and resumes the caller on its
// executor with the result. The executor is kept busy until then, so its
// event loop outlives the thread; the work is bounded by its own time-outs.
// Lambdas that capture by move are built outside coroutine bodies on purpose:
// g++ 12 mishandled such init-captures here (strings copied bit for bit).
net::Task<Status> offload(std::function<Status()> work) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<std::function<Status()>>(std::move(work));
  auto initiation = [executor, shared](auto handler) { startThread(executor, shared, std::move(handler)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(initiation,
                                                                                        asio::use_awaitable);
}

}  // namespace

void EnrollmentRecovery::report(std::string_view line) {
  std::lock_guard<std::mutex> hold(outputLock_);
  err_ << line;
  err_.flush();
}

bool shouldRecover(const Context& ctx, const profile::Config& config, const Error& error) {
  const relay::RelayFailure* failure = error.find<relay::RelayFailure>();
  return config.recovery != nullptr && failure != nullptr && failure->status == 401 && !ctx.cancelled();
}

net::Task<Status> recoverRegistration(Context ctx, profile::Config config, std::string role,
                                      std::string target, std::string service) {
  // Not a coroutine: the thread gets its own copies, so nothing it touches
  // depends on a coroutine frame that waits for it.
  std::function<Status()> work = [ctx = std::move(ctx), config = std::move(config), role = std::move(role),
                                  target = std::move(target), service = std::move(service)]() -> Status {
    Status recovered;
    {
      std::lock_guard<std::mutex> hold(config.recovery->lock());
      if (std::optional<Error> ended = ctx.err()) {
        return *ended;
      }
      recovered =
          role == "accept" ? registerProvider(ctx, config) : restoreCaller(ctx, config, target, service);
    }
    if (!recovered.ok()) {
      return Error::wrap("registration recovery failed: ", recovered.error());
    }
    config.recovery->report(kRestored);
    return {};
  };
  return offload(std::move(work));
}

namespace {

// One dialRelay call with fixed arguments, repeatable for the second attempt.
struct RelayDial {
  Context ctx;
  const profile::Config& config;
  std::string role;
  std::string target;
  std::string service;

  net::Task<Result<relay::PairedTunnel>> operator()() const {
    return relay::dialRelay(ctx, config, role, target, service);
  }
};

}  // namespace

net::Task<Result<relay::PairedTunnel>> connect(const Context& ctx, const profile::Config& config,
                                               std::string role, std::string target, std::string service) {
  RelayDial dial{ctx, config, role, target, service};
  return dialWithRecovery(ctx, config, std::move(role), std::move(target), std::move(service),
                          std::move(dial));
}

}  // namespace zarn::pairing
