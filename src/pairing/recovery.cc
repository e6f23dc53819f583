#include "pairing/recovery.h"

#include <functional>
#include <thread>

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

// Runs blocking `work` on a thread of its own and resumes the caller on its
// executor with the result. The executor is kept busy until then, so its
// event loop outlives the thread; the work is bounded by its own time-outs.
net::Task<Status> offload(std::function<Status()> work) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      [executor, work = std::move(work)](auto handler) mutable {
        auto guard = asio::make_work_guard(executor);
        std::thread([work = std::move(work), handler = std::move(handler),
                     guard = std::move(guard)]() mutable {
          Status result = work();
          auto target = asio::get_associated_executor(handler, guard.get_executor());
          asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        }).detach();
      },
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
  // The thread gets its own copies, so nothing it touches depends on the
  // coroutine frame that waits for it.
  Status result = co_await offload([ctx, config = std::move(config), role = std::move(role),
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
  });
  co_return result;
}

}  // namespace zarn::pairing
