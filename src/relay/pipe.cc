#include "relay/pipe.h"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/context_hook.h"

namespace zarn::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Local stream to frames: each read becomes one data frame written in one call.
template <class Socket>
net::Task<Status> upstream(Socket& local, TlsChannel& channel) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPipeBufferSize);
  for (;;) {
    error_code ec;
    const std::size_t n =
        co_await local.async_read_some(asio::buffer(buffer.get() + kFrameHeaderSize, kPipeReadSize),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      co_return co_await channel.writeFrame(FrameKind::kEnd, {});
    }
    if (ec) {
      co_return Error(ec.message());
    }
    encodeFrameHeader(FrameKind::kData, n, buffer.get());
    if (Status sent = co_await channel.write(asio::buffer(buffer.get(), kFrameHeaderSize + n)); !sent.ok()) {
      co_return sent;
    }
  }
}

// Frames to the local stream; an end frame half-closes it for writing.
template <class Socket>
net::Task<Status> downstream(Socket& local, TlsChannel& channel) {
  for (;;) {
    Result<FrameView> frame = co_await channel.frames().next();
    if (!frame.ok()) {
      co_return std::move(frame).error();
    }
    switch (frame->kind) {
      case FrameKind::kData: {
        error_code ec;
        co_await asio::async_write(local, asio::buffer(frame->payload),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          co_return Error(ec.message());
        }
        break;
      }
      case FrameKind::kEnd: {
        error_code ec;
        local.shutdown(asio::socket_base::shutdown_send, ec);
        if (ec) {
          co_return Error(ec.message());
        }
        co_return okStatus();
      }
      case FrameKind::kControl:
        co_return Error(std::string(kUnexpectedControlText));
    }
  }
}

// What the two tasks reported, and the wake-up of the waiting pipe.
struct Reports {
  explicit Reports(const asio::any_io_executor& executor) : wake(executor) {}
  void add(Status status) {
    ++count;
    if (!status.ok() && !firstError) {
      firstError = std::move(status).error();
    }
    wake.cancel();
  }
  int count = 0;
  std::optional<Error> firstError;
  bool contextEnded = false;
  asio::steady_timer wake;
};

template <class Socket>
net::Task<Status> pipeImpl(Context ctx, Socket& local, TlsChannel& channel) {
  // Waiting for the tasks below must survive a cancelled awaiting caller.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = channel.executor();
  Reports reports(executor);
  const auto report = [&reports](const std::exception_ptr& failure, Status status) {
    reports.add(failure ? Status(Error("copy task failed")) : std::move(status));
  };
  asio::co_spawn(executor, upstream(local, channel), report);
  asio::co_spawn(executor, downstream(local, channel), report);
  net::ContextHook hook(ctx, executor, [&reports] {
    reports.contextEnded = true;
    reports.wake.cancel();
  });

  const auto waitForReport = [&reports]() -> net::Task<void> {
    reports.wake.expires_at(asio::steady_timer::time_point::max());
    error_code ignored;
    co_await reports.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };

  Status result;
  for (;;) {
    if (reports.contextEnded) {
      result = ctx.err().value_or(Error("context canceled"));
      break;
    }
    if (reports.firstError) {
      // A task that failed because the context ended reports the context's error.
      result = ctx.err().value_or(*reports.firstError);
      break;
    }
    if (reports.count == 2) {
      break;
    }
    co_await waitForReport();
  }
  if (reports.count < 2) {
    // The remaining task refers to the channel and `local`: end it before they
    // can go away. The caller closes both right after anyway.
    hook.reset();
    channel.close();
    error_code ignored;
    local.cancel(ignored);
    while (reports.count < 2) {
      co_await waitForReport();
    }
  }
  co_return result;
}

}  // namespace

net::Task<Status> pipe(const Context& ctx, asio::ip::tcp::socket& local, TlsChannel& channel) {
  return pipeImpl(ctx, local, channel);
}

net::Task<Status> pipe(const Context& ctx, asio::local::stream_protocol::socket& local, TlsChannel& channel) {
  return pipeImpl(ctx, local, channel);
}

}  // namespace zarn::relay
