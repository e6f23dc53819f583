// One connection through the end-to-end channel, as the two devices run it:
// application -> caller's pipe -> TLS over a socketpair (the tunnel) ->
// provider's pipe -> service. Each device runs on its own thread and
// io_context; the application and the service are blocking threads. Prints
// throughput and the CPU time of the two device threads per gigabyte.
//
// Usage: channel_bench [megabytes per run (default 1024)]
//        channel_bench --setup [sessions (default 200)]
// The second form measures what every new session costs before its first
// byte: the TLS configuration of each side, and the whole secureWithMode
// (configuration, handshake and binding) of both sides over a socketpair.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "crypto/crypto.h"
#include "relay/pipe.h"
#include "relay/tls_channel.h"
#include "relay/tls_config.h"

namespace {

namespace asio = boost::asio;
using namespace zarn;
using Socket = asio::local::stream_protocol::socket;

// Sums user and system time of the calling thread only (RUSAGE_THREAD), so each device thread
// measures its own cost; the difference of two calls on one thread is the CPU spent between them.
double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Creates a new identity for `id`, writes its certificate and key into root/id, and returns a
// config whose certificate and key names carry no directory while its path lies in that same
// directory; any identity failure ends the process.
profile::Config device(const std::string& root, const std::string& id, WallTime now) {
  const std::string dir = root + "/" + id;
  std::filesystem::create_directories(dir);
  auto identity = crypto::createIdentity(id, now);
  if (!identity.ok()) {
    std::fprintf(stderr, "identity: %s\n", identity.error().message().c_str());
    std::exit(1);
  }
  // Each temporary ofstream is closed at the end of its statement, so both files are complete
  // before anything reads them.
  std::ofstream(dir + "/identity.crt") << identity->certificate.pem();
  std::ofstream(dir + "/identity.key") << *identity->key.toPkcs8Pem();
  profile::Config config;
  config.id = id;
  config.certificateFile = "identity.crt";
  config.keyFile = "identity.key";
  config.path = dir + "/config.json";
  return config;
}

// Ends the process rather than returning, so a failure inside a device coroutine cannot leave the
// application or service thread blocked on a socket that never closes.
void fail(const char* what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  std::exit(1);
}

// State of one device, written by its own thread; main reads `cpu` only after joining that thread.
struct Side {
  asio::io_context io;
  std::unique_ptr<relay::TlsChannel> channel;
  // Constructed from `io`, so `io` must stay declared above it.
  Socket local{io};
  double cpu = 0;
};

// One device: secure the session, then pipe until both directions end.
void runSide(Side& side, const profile::Config& config, int tunnelFd, int localFd, crypto::TlsSide tlsSide,
             const relay::Paired& paired) {
  // Taken before the handshake, so the reported CPU includes securing the session as well as
  // piping.
  const double cpuStart = threadCpuSeconds();
  // The socket takes ownership of localFd and closes it when the Side is destroyed.
  side.local.assign(asio::local::stream_protocol(), localFd);
  // The lambda captures this frame by reference; that holds because io.run() below returns only
  // after the coroutine has finished.
  asio::co_spawn(
      side.io,
      [&]() -> net::Task<void> {
        auto layer = net::socketByteLayer(side.io.get_executor(), tunnelFd);
        if (!layer.ok()) {
          fail("layer", layer.error());
        }
        // Filled by secureWithMode; the benchmark does not read it.
        std::string mode;
        auto channel = co_await relay::secureWithMode(Context::background(), config, std::move(layer).value(),
                                                      tlsSide, &mode, paired, WallClock::now());
        if (!channel.ok()) {
          fail("secure", channel.error());
        }
        // Kept in the Side, because the pipe below works on a reference to the channel.
        side.channel = std::move(channel).value();
        // Returns once both directions have ended.
        Status piped = co_await relay::pipe(Context::background(), side.local, *side.channel);
        if (!piped.ok()) {
          fail("pipe", piped.error());
        }
        // Destroys the channel on the io thread before run() returns.
        side.channel.reset();
      },
      asio::detached);
  // Blocks until the coroutine is done and no work remains.
  side.io.run();
  side.cpu = threadCpuSeconds() - cpuStart;
}

}  // namespace

// Milliseconds per call of `run`, over `count` calls.
template <class Run>
double millisPer(int count, Run run) {
  // For example, 200 calls that take 600 ms in total give 3.0 ms per call; count must be above
  // zero.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    run();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count;
}

// Both sides of one session on one thread: TLS and binding over a socketpair.
void secureOnce(const profile::Config& provider, const profile::Config& caller) {
  // A new socketpair for every session, so each handshake starts from unused sockets.
  int tunnel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tunnel) != 0) {
    std::exit(1);
  }
  asio::io_context io;
  // Counts the sides that secured their channel; both coroutines share this one thread, so the
  // plain int needs no lock.
  int done = 0;
  const auto side = [&](const profile::Config& config, int fd, crypto::TlsSide tlsSide,
                        relay::Paired paired) -> net::Task<void> {
    auto layer = net::socketByteLayer(io.get_executor(), fd);
    if (!layer.ok()) {
      fail("layer", layer.error());
    }
    std::string mode;
    auto channel = co_await relay::secureWithMode(Context::background(), config, std::move(layer).value(),
                                                  tlsSide, &mode, paired, WallClock::now());
    if (!channel.ok()) {
      fail("secure", channel.error());
    }
    ++done;
  };
  // Each side is given the record that names the other device, the same records that main passes
  // to the device threads.
  const relay::Paired toCaller{"paired", "caller", "bench", "b"};
  const relay::Paired toProvider{"paired", "provider", "bench", "b"};
  asio::co_spawn(io, side(provider, tunnel[0], crypto::TlsSide::kServer, toCaller), asio::detached);
  asio::co_spawn(io, side(caller, tunnel[1], crypto::TlsSide::kClient, toProvider), asio::detached);
  io.run();
  // Fewer than two means a coroutine did not run to the end.
  if (done != 2) {
    std::exit(1);
  }
}

int setupBench(const profile::Config& provider, const profile::Config& caller, int sessions) {
  const WallTime now = WallClock::now();
  // Times configuration alone for each side; the third figure times secureWithMode, which also
  // configures, so the two kinds of figures overlap.
  const double server = millisPer(sessions, [&] {
    if (!relay::tlsConfig(provider, "caller", "bench", crypto::TlsSide::kServer, now).ok()) {
      std::exit(1);
    }
  });
  const double client = millisPer(sessions, [&] {
    if (!relay::tlsConfig(caller, "provider", "bench", crypto::TlsSide::kClient, now).ok()) {
      std::exit(1);
    }
  });
  const double both = millisPer(sessions, [&] { secureOnce(provider, caller); });
  std::printf("sessions=%d tlsConfig server=%.3fms client=%.3fms secureWithMode both sides=%.3fms\n",
              sessions, server, client, both);
  return 0;
}

int main(int argc, char** argv) {
  const bool setup = argc > 1 && std::string(argv[1]) == "--setup";
  // With --setup the size stays 1024 and goes unused; a non-numeric argument parses as 0. For
  // example, 1024 << 20 gives 1073741824 bytes.
  const std::size_t megabytes = argc > 1 && !setup ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t total = megabytes << 20;
  std::string root = (std::filesystem::temp_directory_path() / "zarn-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in root's own buffer with the name of the directory it created.
  if (::mkdtemp(root.data()) == nullptr) {
    return 1;
  }
  const WallTime now = WallClock::now();
  profile::Config provider = device(root, "provider", now);
  profile::Config caller = device(root, "caller", now);
  {
    // `p` is copied into each map, so the provider's entry for the caller holds no services; only
    // the caller's entry for the provider lists "bench".
    profile::Peer p;
    p.certificate =
        std::string(std::istreambuf_iterator<char>(std::ifstream(root + "/caller/identity.crt").rdbuf()), {});
    provider.peers["caller"] = p;
    p.certificate = std::string(
        std::istreambuf_iterator<char>(std::ifstream(root + "/provider/identity.crt").rdbuf()), {});
    p.services = {"bench"};
    caller.peers["provider"] = p;
    profile::Service s;
    s.target = "127.0.0.1:9";
    s.allow = {"caller"};
    provider.services["bench"] = s;
  }

  if (setup) {
    const int sessions = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 200;
    const int status = setupBench(provider, caller, sessions);
    std::filesystem::remove_all(root);
    return status;
  }

  // The tunnel joins the two devices; app[1] and service[1] become the devices' local sockets,
  // while app[0] and service[0] stay with the application and service threads.
  int tunnel[2], app[2], service[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tunnel) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, service) != 0) {
    return 1;
  }
  Side providerSide, callerSide;
  // The clock starts before the device threads, so throughput includes both handshakes.
  const auto start = std::chrono::steady_clock::now();
  // std::ref and std::cref are needed because std::thread copies its arguments.
  std::thread providerThread(runSide, std::ref(providerSide), std::cref(provider), tunnel[0], service[1],
                             crypto::TlsSide::kServer, relay::Paired{"paired", "caller", "bench", "b"});
  std::thread callerThread(runSide, std::ref(callerSide), std::cref(caller), tunnel[1], app[1],
                           crypto::TlsSide::kClient, relay::Paired{"paired", "provider", "bench", "b"});
  // The application sends `total` bytes; the service counts them, then both close.
  std::thread application([&] {
    std::vector<char> buffer(1 << 17, 'x');
    std::size_t sent = 0;
    while (sent < total) {
      ssize_t n = ::write(app[0], buffer.data(), std::min(buffer.size(), total - sent));
      if (n <= 0) {
        std::exit(1);
      }
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(app[0], SHUT_WR);
    while (::read(app[0], buffer.data(), buffer.size()) > 0) {
    }
  });
  std::size_t received = 0;
  std::thread serviceThread([&] {
    std::vector<char> buffer(1 << 17);
    ssize_t n;
    while ((n = ::read(service[0], buffer.data(), buffer.size())) > 0) {
      // Written only by this thread; main reads it after the join.
      received += static_cast<std::size_t>(n);
    }
    ::shutdown(service[0], SHUT_WR);
  });
  application.join();
  serviceThread.join();
  // Stops once the last byte has arrived and both ends have closed, before the device threads
  // finish tearing down.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  providerThread.join();
  callerThread.join();
  std::filesystem::remove_all(root);
  if (received != total) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", received, total);
    return 1;
  }
  // Decimal units. For example, 1073741824 bytes is 1.074 GB, so 2 s of combined device CPU prints
  // perGB=1.863s.
  const double gigabytes = static_cast<double>(total) / 1e9;
  std::printf("bytes=%zu seconds=%.3f throughput=%.1fMB/s\n", total, seconds,
              static_cast<double>(total) / 1e6 / seconds);
  std::printf("cpu caller=%.3fs provider=%.3fs perGB=%.3fs\n", callerSide.cpu, providerSide.cpu,
              (callerSide.cpu + providerSide.cpu) / gigabytes);
  return 0;
}
