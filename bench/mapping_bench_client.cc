// The load side of the mapping benchmark: the local TCP service behind every
// tunnel and the clients that drive it, all on 127.0.0.1 with blocking
// sockets, so that the tool itself costs little next to the tunnels measured.
//
//   mapping_bench_client serve               the service: prints "port=N", runs until killed
//   mapping_bench_client freeport            prints "port=N" for a loopback port that was free
//   mapping_bench_client bulk PORT BYTES N   N connections send BYTES each; prints "mbps=X"
//   mapping_bench_client ttfb PORTS COUNT GAP_MS
//                                            COUNT sequential new connections, round-robin over
//                                            the comma-separated PORTS, GAP_MS apart; prints p50/p99
//   mapping_bench_client hold PORT N         opens N sessions, prints "held=N", waits for a signal
//   mapping_bench_client ready PORT SECONDS  waits until one session answers; exit status 0 if so
//
// The service answers each connection's first byte at once, then counts what
// follows until the client's half-close and answers with the 8-byte count
// (big-endian) of every byte received: a client that reads that count knows
// that its bytes came out of the far end of the tunnel, not just into it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds a hang of any one socket call; never a pause.
constexpr int kIoBoundSeconds = 60;
constexpr std::size_t kChunk = 1 << 17;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "mapping_bench_client: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void boundIo(int fd) {
  timeval bound{kIoBoundSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// A connected socket, or -1 when the connection was refused.
int dial(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    die("socket");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  boundIo(fd);
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One byte there and back: the session is up end to end.
bool ping(int fd) {
  char byte = 'p';
  return writeAll(fd, &byte, 1) && readAll(fd, &byte, 1) && byte == 'p';
}

// Half-closes, then reads the service's count of the bytes it received.
bool finish(int fd, std::uint64_t expected) {
  if (::shutdown(fd, SHUT_WR) != 0) {
    return false;
  }
  unsigned char count[8];
  if (!readAll(fd, reinterpret_cast<char*>(count), sizeof count)) {
    return false;
  }
  std::uint64_t received = 0;
  for (unsigned char byte : count) {
    received = (received << 8) | byte;
  }
  return received == expected;
}

void serveConnection(int fd) {
  boundIo(fd);
  std::vector<char> buffer(kChunk);
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n > 0 && writeAll(fd, buffer.data(), 1)) {
    std::uint64_t total = static_cast<std::uint64_t>(n);
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
      total += static_cast<std::uint64_t>(n);
    }
    if (n == 0) {
      unsigned char count[8];
      for (int i = 7; i >= 0; --i) {
        count[i] = static_cast<unsigned char>(total);
        total >>= 8;
      }
      writeAll(fd, reinterpret_cast<const char*>(count), sizeof count);
    }
  }
  ::close(fd);
}

int listenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    die("listen");
  }
  return fd;
}

unsigned short portOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    die("getsockname");
  }
  return ntohs(address.sin_port);
}

int serve() {
  const int listener = listenLoopback();
  std::printf("port=%u\n", portOf(listener));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      die("accept");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConnection, fd).detach();
  }
}

int freePort() {
  const int listener = listenLoopback();
  std::printf("port=%u\n", portOf(listener));
  ::close(listener);
  return 0;
}

// `connections` sessions, each sending `bytes` after its ping; the clock runs
// from when every session is up until the last count came back.
int bulk(unsigned short port, std::uint64_t bytes, int connections) {
  std::barrier ready(connections + 1);
  std::atomic<bool> failed = false;
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&] {
      const int fd = dial(port);
      const bool up = fd >= 0 && ping(fd);
      ready.arrive_and_wait();
      std::vector<char> buffer(kChunk, 'z');
      std::uint64_t left = bytes;
      bool ok = up;
      while (ok && left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        ok = writeAll(fd, buffer.data(), n);
        left -= n;
      }
      if (!ok || !finish(fd, bytes + 1)) {
        failed = true;
      }
      if (fd >= 0) {
        ::close(fd);
      }
    });
  }
  ready.arrive_and_wait();
  const Clock::time_point start = Clock::now();
  for (std::thread& sender : senders) {
    sender.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "mapping_bench_client: a transfer did not complete\n");
    return 1;
  }
  const double total = static_cast<double>(bytes) * connections;
  std::printf("mbps=%.1f seconds=%.3f\n", total / 1e6 / seconds, seconds);
  return 0;
}

// Time to first byte of `count` sequential new sessions: connect, one byte
// there and back. Each session is then ended cleanly before the next starts.
// Sessions go round-robin over `ports` and start at least `gap` apart: the
// relay limits how often one device may open tunnel sockets, so the mapping
// is measured over several device pairs, and every path gets the same pacing.
int ttfb(const std::vector<unsigned short>& ports, int count, std::chrono::milliseconds gap) {
  std::vector<double> millis;
  millis.reserve(static_cast<std::size_t>(count));
  Clock::time_point next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);  // pacing between sessions, outside the measured time
    const Clock::time_point start = Clock::now();
    next = start + gap;
    const int fd = dial(ports[static_cast<std::size_t>(i) % ports.size()]);
    if (fd < 0 || !ping(fd)) {
      std::fprintf(stderr, "mapping_bench_client: session %d failed\n", i);
      return 1;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!finish(fd, 1)) {
      std::fprintf(stderr, "mapping_bench_client: session %d did not end cleanly\n", i);
      return 1;
    }
    ::close(fd);
  }
  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) {
    return millis[std::min(millis.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(millis.size())))];
  };
  std::printf("p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", at(0.50), at(0.99), millis.back());
  return 0;
}

int hold(unsigned short port, int connections) {
  std::vector<int> open;
  for (int i = 0; i < connections; ++i) {
    const int fd = dial(port);
    if (fd < 0 || !ping(fd)) {
      std::fprintf(stderr, "mapping_bench_client: session %d failed\n", i);
      return 1;
    }
    open.push_back(fd);
  }
  std::printf("held=%d\n", connections);
  std::fflush(stdout);
  for (;;) {
    ::pause();  // until the script's signal ends the process
  }
}

int ready(unsigned short port, int seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    const int fd = dial(port);
    if (fd >= 0) {
      const bool up = ping(fd) && finish(fd, 1);
      ::close(fd);
      if (up) {
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a port that is coming up
  }
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: mapping_bench_client serve | freeport | bulk PORT BYTES N | ttfb PORTS COUNT GAP_MS |"
               " hold PORT N | ready PORT SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    return usage();
  }
  const std::string command = argv[1];
  if (command == "serve") {
    return serve();
  }
  if (command == "freeport") {
    return freePort();
  }
  if (argc < 4) {
    return usage();
  }
  const auto port = static_cast<unsigned short>(std::strtoul(argv[2], nullptr, 10));
  const auto number = std::strtoull(argv[3], nullptr, 10);
  if (command == "bulk" && argc == 5) {
    return bulk(port, number, static_cast<int>(std::strtol(argv[4], nullptr, 10)));
  }
  if (command == "ttfb" && argc == 5) {
    std::vector<unsigned short> ports;
    for (const char* at = argv[2]; *at != '\0';) {
      char* end = nullptr;
      ports.push_back(static_cast<unsigned short>(std::strtoul(at, &end, 10)));
      at = *end == ',' ? end + 1 : end;
      if (end == at && *end != '\0') {
        return usage();
      }
    }
    return ttfb(ports, static_cast<int>(number),
                std::chrono::milliseconds(std::strtol(argv[4], nullptr, 10)));
  }
  if (command == "hold") {
    return hold(port, static_cast<int>(number));
  }
  if (command == "ready") {
    return ready(port, static_cast<int>(number));
  }
  return usage();
}
