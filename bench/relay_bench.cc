// relay_bench: the relay's bulk throughput against direct loopback TCP, its
// pairing latency, and how many idle paired sessions it holds at what memory
// cost, measured against the real zarn-relay process on loopback.
//
//   relay_bench [--mib N] [--repeat N] [--dials N] [--sessions N] [--only throughput|pairing|sessions]
//
// Prints the figures beside their targets; exits non-zero only when something
// fails, never for a missed target. Each phase runs its own relay process
// with a fresh data directory; devices are written into the relay's store
// before it starts, as `zarn-relay import-registration` would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "relay_bench_client.h"
#include "relay_server/store.h"

namespace zarn::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTunnelPath[] = "/zarn/device-tunnel/connect/v2/session";
constexpr char kService[] = "ssh";
// Sessions per provider device: the relay holds at most 16 relay sockets per
// provider and service plus one waiting, and a device opens at most 40
// sockets at once before its rate limit applies.
constexpr std::size_t kSessionsPerProvider = 16;
// Device pairs the pairing test rotates over, so no device exceeds its rate limit.
constexpr std::size_t kPairingDevices = 50;

struct Options {
  std::size_t mib = 1024;  // bytes per throughput run, one way
  std::size_t repeat = 3;
  std::size_t dials = 1000;
  std::size_t sessions = 10000;
  std::string only;
  std::string relayBinary = ZARN_RELAY_BINARY;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    return 0;
  }
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-relay-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `zarn-relay serve` on 127.0.0.1 as a child process, its event log in a file.
class RelayChild {
 public:
  ~RelayChild() { stop(); }

  Status start(const std::string& binary, const std::string& dataDir, const std::string& logFile) {
    // Sessions stay idle for the whole capacity test, which outlasts the
    // default ping interval; the client answers pings only when it reads.
    std::vector<std::string> args{binary,   "serve", "--listen",       "127.0.0.1:0",
                                  "--data", dataDir, "--idle-timeout", "10m"};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return Error::fromErrno("pipe: ", errno);
    }
    const int errFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // no relay outlives an interrupted benchmark
      const int devNull = ::open("/dev/null", O_RDONLY);
      dup2(devNull, 0);
      dup2(out[1], 1);
      dup2(errFd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(errFd);
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    constexpr std::string_view kPrefix = "listening=127.0.0.1:";
    if (line.rfind(kPrefix, 0) != 0 || line.find('\n') == std::string::npos) {
      return Error("relay did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(kPrefix.size())));
    return okStatus();
  }

  void stop() {
    if (pid_ <= 0) {
      return;
    }
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  Dial dial(std::uint32_t sourceAddress = 0) const {
    Dial d;
    d.relay.sin_family = AF_INET;
    d.relay.sin_port = htons(port_);
    d.relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d.sourceAddress = sourceAddress;
    return d;
  }

  // The relay's resident memory in KiB (VmRSS), 0 when unreadable.
  std::size_t rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::strtoul(line.c_str() + 6, nullptr, 10);
      }
    }
    return 0;
  }

  // One gauge from /metrics; -1 when it cannot be read.
  double metric(const std::string& name) const {
    auto fd = connectTcp(dial());
    if (!fd.ok()) {
      return -1;
    }
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      return -1;
    }
    std::string response;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0) {
      response.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = response.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::strtod(response.c_str() + at + name.size() + 2, nullptr);
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct Device {
  std::string id;
  std::string token;
};

struct DevicePair {
  Device provider;  // serves kService
  Device caller;    // allowed to dial the provider's kService
};

// Writes `count` provider/caller pairs into the store under `dataDir`.
Result<std::vector<DevicePair>> makeDevices(const std::string& dataDir, const std::string& prefix,
                                            std::size_t count) {
  ZARN_ASSIGN(auto store, relay_server::Store::open(dataDir));
  const WallTime now(WallClock::now());
  const auto registration = [&](const Device& d) {
    relay_server::ImportedRegistration r;
    r.deviceId = d.id;
    r.tokenSha256 = hexEncode(crypto::sha256(d.token));
    r.expiresAt = now + std::chrono::hours(24 * 365);
    return r;
  };
  std::vector<DevicePair> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    DevicePair p{{prefix + "-prov-" + std::to_string(i), base64UrlEncode(randomBytes(32))},
                 {prefix + "-call-" + std::to_string(i), base64UrlEncode(randomBytes(32))}};
    auto provider = registration(p.provider);
    provider.services.push_back({kService, "", ""});
    auto caller = registration(p.caller);
    caller.allow.emplace_back(p.provider.id, kService);
    for (const auto* r : {&provider, &caller}) {
      ZARN_ASSIGN(auto outcome, store->importRegistration(*r, now));
      if (outcome != relay_server::WriteOutcome::kCreated) {
        return Error("device " + r->deviceId + " was not created");
      }
    }
    pairs.push_back(std::move(p));
  }
  return pairs;
}

std::string helloJson(const std::string& role, const std::string& target) {
  return target.empty()
             ? R"({"role":")" + role + R"(","service":")" + kService + "\"}"
             : R"({"role":")" + role + R"(","target":")" + target + R"(","service":")" + kService + "\"}";
}

// Reads the next message and checks it is the Paired text with `state`.
Status expectState(RawWebSocket& ws, const char* state, std::vector<char>& buf) {
  ZARN_ASSIGN(RawMessage m, ws.read(buf));
  const std::string_view text(buf.data(), m.size);
  if (!m.text || text.find("\"state\":\"" + std::string(state) + "\"") == std::string_view::npos) {
    return Error("expected Paired state " + std::string(state) + ", got " + std::string(text.substr(0, 200)));
  }
  return okStatus();
}

// Opens a tunnel socket, sends its Hello and reads the Paired message with `state`.
Result<RawWebSocket> openTunnel(const Dial& dial, const Device& device, const std::string& role,
                                const std::string& target, const char* state, std::size_t readBuffer) {
  ZARN_ASSIGN(RawWebSocket ws, RawWebSocket::open(dial, kTunnelPath, device.token, readBuffer));
  ZARN_TRY(ws.sendText(helloJson(role, target)));
  std::vector<char> buf;
  ZARN_TRY(expectState(ws, state, buf));
  return ws;
}

// --- throughput ---------------------------------------------------------

// Seconds to move `bytes` over plain loopback TCP in `chunk`-sized sends and receives.
Result<double> directTcp(std::size_t bytes, std::size_t chunk) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error::fromErrno("listen: ", errno);
  }
  Dial dial;
  dial.relay = addr;
  ZARN_ASSIGN(Fd client, connectTcp(dial));
  Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (server.get() < 0) {
    return Error::fromErrno("accept: ", errno);
  }
  const int one = 1;
  ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string failure;
  const auto start = Clock::now();
  std::thread receiver([&] {
    std::vector<char> buf(chunk);
    std::size_t total = 0;
    while (total < bytes) {
      const ssize_t n = ::recv(server.get(), buf.data(), chunk, 0);
      if (n <= 0) {
        failure = "direct receive failed";
        return;
      }
      total += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> data(chunk, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(client.get(), data.data(), std::min(chunk, bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      failure = "direct send failed";
      ::shutdown(server.get(), SHUT_RDWR);
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  receiver.join();
  const double seconds = secondsSince(start);
  if (!failure.empty()) {
    return Error(failure);
  }
  return seconds;
}

// Seconds to move `bytes` from a caller to a provider through the relay in
// `chunk`-byte binary messages, over one freshly paired session.
Result<double> relayed(const RelayChild& relay, const DevicePair& devices, std::size_t bytes,
                       std::size_t chunk) {
  ZARN_ASSIGN(RawWebSocket accept,
              openTunnel(relay.dial(), devices.provider, "accept", "", "waiting", chunk));
  ZARN_ASSIGN(RawWebSocket dial,
              openTunnel(relay.dial(), devices.caller, "dial", devices.provider.id, "paired", chunk));
  std::vector<char> buf;
  ZARN_TRY(expectState(accept, "paired", buf));
  std::string failure;
  const auto start = Clock::now();
  std::thread receiver([&] {
    std::vector<char> in(chunk);
    std::size_t total = 0;
    while (total < bytes) {
      auto m = accept.read(in);
      if (!m.ok() || m->text || m->size == 0 || static_cast<unsigned char>(in[0]) != (total / chunk) % 251) {
        failure = m.ok() ? "relayed message changed" : m.error().message();
        return;
      }
      total += m->size;
    }
  });
  std::vector<char> data(chunk);
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk, bytes - sent);
    data[0] = static_cast<char>((sent / chunk) % 251);  // lets the receiver check order
    if (auto st = dial.sendBinary(data.data(), n); !st.ok()) {
      failure = st.error().message();
      accept.abort();
      break;
    }
    sent += n;
  }
  receiver.join();
  const double seconds = secondsSince(start);
  if (!failure.empty()) {
    return Error("relayed transfer: " + failure);
  }
  return seconds;
}

Status benchThroughput(const Options& o) {
  TempDir dir;
  ZARN_ASSIGN(auto devices, makeDevices(dir.path() + "/data", "tp", 1));
  RelayChild relay;
  ZARN_TRY(relay.start(o.relayBinary, dir.path() + "/data", dir.path() + "/relay.log"));
  const std::size_t bytes = o.mib << 20;
  std::printf("\n== throughput: %zu MiB one way per run, median of %zu runs\n", o.mib, o.repeat);
  std::printf("  %-8s %14s %14s %8s   %s\n", "message", "direct MB/s", "relay MB/s", "ratio", "target");
  for (std::size_t chunk : {std::size_t{16384}, std::size_t{65536}}) {
    std::vector<double> direct, relay_, ratio;
    for (std::size_t r = 0; r < o.repeat; ++r) {
      ZARN_ASSIGN(double d, directTcp(bytes, chunk));
      ZARN_ASSIGN(double w, relayed(relay, devices[0], bytes, chunk));
      direct.push_back(static_cast<double>(bytes) / d / 1e6);
      relay_.push_back(static_cast<double>(bytes) / w / 1e6);
      ratio.push_back(d / w);
    }
    std::printf("  %-8s %14.0f %14.0f %8.2f   >= 0.50%s\n", (std::to_string(chunk / 1024) + " KiB").c_str(),
                median(direct), median(relay_), median(ratio), median(ratio) >= 0.5 ? "" : "  (missed)");
  }
  return okStatus();
}

// --- pairing latency ----------------------------------------------------

Status benchPairing(const Options& o) {
  TempDir dir;
  ZARN_ASSIGN(auto devices, makeDevices(dir.path() + "/data", "pl", kPairingDevices));
  RelayChild relay;
  ZARN_TRY(relay.start(o.relayBinary, dir.path() + "/data", dir.path() + "/relay.log"));
  // Each provider keeps one accept socket waiting, as devices do.
  std::vector<RawWebSocket> waiting;
  for (const auto& d : devices) {
    ZARN_ASSIGN(RawWebSocket ws, openTunnel(relay.dial(), d.provider, "accept", "", "waiting", 4096));
    waiting.push_back(std::move(ws));
  }
  std::vector<double> ms;
  std::vector<char> buf;
  for (std::size_t i = 0; i < o.dials; ++i) {
    const std::size_t k = i % devices.size();
    const auto start = Clock::now();
    ZARN_ASSIGN(RawWebSocket dial,
                openTunnel(relay.dial(), devices[k].caller, "dial", devices[k].provider.id, "paired", 4096));
    ms.push_back(secondsSince(start) * 1000);
    ZARN_TRY(expectState(waiting[k], "paired", buf));
    // The provider replaces the socket just paired before the session ends.
    ZARN_ASSIGN(RawWebSocket next,
                openTunnel(relay.dial(), devices[k].provider, "accept", "", "waiting", 4096));
    waiting[k] = std::move(next);
    dial.abort();
  }
  const double p99 = percentile(ms, 99);
  std::printf("\n== pairing: %zu sequential dials to a waiting provider (dial open to \"paired\")\n",
              o.dials);
  std::printf("  p50 %.2f ms   p90 %.2f ms   p99 %.2f ms   max %.2f ms   target p99 <= 5 ms%s\n",
              percentile(ms, 50), percentile(ms, 90), p99, percentile(ms, 100), p99 <= 5 ? "" : "  (missed)");
  return okStatus();
}

// --- idle paired sessions -----------------------------------------------

// Descriptors one process may hold: the hard limit, which only a process with
// CAP_SYS_RESOURCE may raise (see raiseDescriptorLimit).
std::size_t descriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<std::size_t>(lim.rlim_cur);
}

// One side's client sockets of the session test, held in a child process of
// its own so that neither side's descriptors count against the other's
// limit. The parent drives it with one command line at a time and reads one
// answer line: "ok N" (N sockets done) or "error N text".
class Holder {
 public:
  using Handler = std::function<std::string(const std::string& command)>;

  ~Holder() {
    if (pid_ > 0) {
      static_cast<void>(ask("quit"));
      waitpid(pid_, nullptr, 0);
    }
  }

  Status start(Handler handler) {
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
      return Error::fromErrno("pipe: ", errno);
    }
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ < 0) {
      return Error::fromErrno("fork: ", errno);
    }
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      FILE* in = fdopen(down[0], "r");
      char line[256];
      while (std::fgets(line, sizeof line, in) != nullptr) {
        std::string command(line);
        command.pop_back();
        if (command == "quit") {
          break;
        }
        const std::string answer = handler(command) + "\n";
        if (::write(up[1], answer.data(), answer.size()) < 0) {
          break;
        }
      }
      static_cast<void>(::write(up[1], "bye\n", 4));
      _exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    commands_ = Fd(down[1]);
    answers_ = fdopen(up[0], "r");
    return okStatus();
  }

  // Runs `command` in the child; the count of sockets it reports done.
  Result<std::size_t> ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(commands_.get(), line.data(), line.size()) < 0) {
      return Error::fromErrno("holder: ", errno);
    }
    char answer[512];
    if (answers_ == nullptr || std::fgets(answer, sizeof answer, answers_) == nullptr) {
      return Error("holder process ended");
    }
    std::string text(answer);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    const std::size_t count = std::strtoul(text.c_str() + text.find(' ') + 1, nullptr, 10);
    if (text.rfind("ok ", 0) == 0) {
      return count;
    }
    return Error::withPayload(text, count);
  }

 private:
  pid_t pid_ = -1;
  Fd commands_;
  FILE* answers_ = nullptr;
};

// A holder's answer to a command that went over `n` sockets.
std::string answer(std::size_t n, const Status& st) {
  return st.ok() ? "ok " + std::to_string(n) : "error " + std::to_string(n) + " " + st.error().message();
}

// How far a holder got before failing: the count it reported.
std::size_t reached(const Error& e) {
  const auto* n = e.find<std::size_t>();
  return n == nullptr ? 0 : *n;
}

Status benchSessions(const Options& o) {
  // The relay holds two sockets per session plus a few of its own.
  const std::size_t limit = descriptorLimit();
  const std::size_t sessions = std::min(o.sessions, (limit - 64) / 2);
  TempDir dir;
  const std::size_t providers = (sessions + kSessionsPerProvider - 1) / kSessionsPerProvider;
  const auto importStart = Clock::now();
  ZARN_ASSIGN(auto devices, makeDevices(dir.path() + "/data", "ss", providers));
  const double importSeconds = secondsSince(importStart);
  RelayChild relay;
  ZARN_TRY(relay.start(o.relayBinary, dir.path() + "/data", dir.path() + "/relay.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t rssStart = relay.rssKiB();

  // Client sockets come from 127.0.0.2-201 so ephemeral ports never run out.
  const auto sourceFor = [](std::size_t i) { return (127u << 24) + 2 + static_cast<std::uint32_t>(i % 200); };
  const std::vector<char> payload(16384, 'm');
  std::vector<RawWebSocket> sockets;  // the holder's own, in its process
  std::vector<char> buf;
  // The accept side: provider i / 16's sockets, waiting, then paired, then
  // one message out and its echo back.
  Holder acceptSide;
  ZARN_TRY(acceptSide.start([&](const std::string& command) {
    Status st = okStatus();
    std::size_t n = 0;
    if (command == "open") {
      sockets.reserve(sessions);
      for (; n < sessions && st.ok(); ++n) {
        auto ws = openTunnel(relay.dial(sourceFor(n)), devices[n / kSessionsPerProvider].provider, "accept",
                             "", "waiting", 512);
        if (!ws.ok()) {
          st = ws.error();
          break;
        }
        sockets.push_back(std::move(*ws));
      }
    } else if (command == "paired") {
      for (; n < sockets.size() && st.ok(); ++n) {
        st = expectState(sockets[n], "paired", buf);
      }
    } else if (command == "send") {
      for (; n < sockets.size() && st.ok(); ++n) {
        st = sockets[n].sendBinary(payload.data(), payload.size());
      }
    } else if (command == "receive") {
      for (; n < sockets.size() && st.ok(); ++n) {
        auto m = sockets[n].read(buf);
        st = m.ok() ? (m->size == payload.size() ? okStatus() : Status(Error("echo changed")))
                    : Status(m.error());
      }
    }
    return answer(n, st);
  }));
  // The dial side: one dial per waiting accept socket, then echoes one message each.
  Holder dialSide;
  ZARN_TRY(dialSide.start([&](const std::string& command) {
    Status st = okStatus();
    std::size_t n = 0;
    if (command.rfind("open ", 0) == 0) {
      const std::size_t count = std::strtoul(command.c_str() + 5, nullptr, 10);
      sockets.reserve(count);
      for (; n < count && st.ok(); ++n) {
        const auto& d = devices[n / kSessionsPerProvider];
        auto ws = openTunnel(relay.dial(sourceFor(n + 100)), d.caller, "dial", d.provider.id, "paired", 512);
        if (!ws.ok()) {
          st = ws.error();
          break;
        }
        sockets.push_back(std::move(*ws));
      }
    } else if (command == "echo") {
      for (; n < sockets.size() && st.ok(); ++n) {
        auto m = sockets[n].read(buf);
        st = m.ok() ? sockets[n].sendBinary(buf.data(), m->size) : Status(m.error());
      }
    }
    return answer(n, st);
  }));

  std::string failure;
  const auto note = [&](const char* step, const Error& e) {
    if (failure.empty()) {
      failure = std::string(step) + ": " + e.message();
    }
  };
  const auto openStart = Clock::now();
  auto accepts = acceptSide.ask("open");
  if (!accepts.ok()) {
    note("accept sockets", accepts.error());
  }
  const std::size_t waiting = accepts.ok() ? *accepts : reached(accepts.error());
  auto dials = dialSide.ask("open " + std::to_string(waiting));
  if (!dials.ok()) {
    note("dial sockets", dials.error());
  }
  std::size_t held = dials.ok() ? *dials : reached(dials.error());
  if (held == waiting) {
    if (auto paired = acceptSide.ask("paired"); !paired.ok()) {
      note("paired on accept sockets", paired.error());
    }
  }
  const double openSeconds = secondsSince(openStart);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t rssPaired = relay.rssKiB();
  const double pairedSockets = relay.metric("zarn_relay_paired_sockets");
  bool dataDone = false;
  if (failure.empty()) {
    // One 16 KiB message each way per session, then idle again.
    auto sent = acceptSide.ask("send");
    auto echoed = sent.ok() ? dialSide.ask("echo") : Result<std::size_t>(sent.error());
    auto received = echoed.ok() ? acceptSide.ask("receive") : Result<std::size_t>(echoed.error());
    if (!received.ok()) {
      note("one message each way", received.error());
    }
    dataDone = received.ok();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t rssData = relay.rssKiB();
  const double pairedAfterData = relay.metric("zarn_relay_paired_sockets");

  std::printf("\n== idle paired sessions: %zu asked, %zu fit the descriptor limit of %zu\n", o.sessions,
              sessions, limit);
  std::printf("  (devices imported in %.1f s, sockets opened and paired in %.1f s)\n", importSeconds,
              openSeconds);
  if (!failure.empty()) {
    std::printf("  stopped early: %s\n", failure.c_str());
  }
  const auto perSession = [&](std::size_t kib) {
    return held == 0 ? 0.0 : static_cast<double>(kib) / static_cast<double>(held);
  };
  std::printf(
      "  sessions held %zu (relay reports %.0f paired sockets, %.0f after the data)   target >= 10000%s\n",
      held, pairedSockets, pairedAfterData, held >= 10000 ? "" : "  (missed)");
  std::printf(
      "  relay RSS: %.1f MiB at start, %.1f MiB paired, %.1f MiB after one 16 KiB message each way%s\n",
      static_cast<double>(rssStart) / 1024, static_cast<double>(rssPaired) / 1024,
      static_cast<double>(rssData) / 1024, dataDone ? "" : " (not sent)");
  std::printf(
      "  RSS per session: %.1f KiB paired, %.1f KiB after data (%.1f KiB above the start)   "
      "target <= 64 KiB%s\n",
      perSession(rssPaired), perSession(rssData), perSession(rssData - std::min(rssData, rssStart)),
      perSession(rssData) <= 64 ? "" : "  (missed)");
  return okStatus();
}

// Raises the soft descriptor limit to the hard one, and the hard one too
// where allowed (CAP_SYS_RESOURCE); the relay child inherits the limit.
void raiseDescriptorLimit(std::size_t sessions) {
  const rlim_t want = static_cast<rlim_t>(sessions * 2 + 1024);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlimit raised{std::max(want, lim.rlim_max), std::max(want, lim.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised = {lim.rlim_max, lim.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
  }
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      return Error("flag " + flag + " needs a value");
    }
    const std::string value = argv[++i];
    const auto count = [&](std::size_t& out) -> Status {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || n == 0) {
        return Error("invalid " + flag + " " + value);
      }
      out = static_cast<std::size_t>(n);
      return okStatus();
    };
    if (flag == "--mib") {
      ZARN_TRY(count(o.mib));
    } else if (flag == "--repeat") {
      ZARN_TRY(count(o.repeat));
    } else if (flag == "--dials") {
      ZARN_TRY(count(o.dials));
    } else if (flag == "--sessions") {
      ZARN_TRY(count(o.sessions));
    } else if (flag == "--only") {
      o.only = value;
    } else if (flag == "--relay") {
      o.relayBinary = value;
    } else {
      return Error("unknown flag " + flag +
                   "; usage: relay_bench [--mib N] [--repeat N] [--dials N] [--sessions N] "
                   "[--only throughput|pairing|sessions] [--relay PATH]");
    }
  }
  return o;
}

int run(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "relay_bench: %s\n", options.error().message().c_str());
    return 2;
  }
  const Options& o = *options;
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit(o.sessions);
  std::printf("relay_bench: %s on %u cores\n", o.relayBinary.c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);
  const std::vector<std::pair<std::string, std::function<Status(const Options&)>>> phases{
      {"throughput", benchThroughput}, {"pairing", benchPairing}, {"sessions", benchSessions}};
  for (const auto& [name, phase] : phases) {
    if (!o.only.empty() && o.only != name) {
      continue;
    }
    if (auto st = phase(o); !st.ok()) {
      std::fprintf(stderr, "relay_bench: %s: %s\n", name.c_str(), st.error().message().c_str());
      return 1;
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace zarn::bench

int main(int argc, char** argv) { return zarn::bench::run(argc, argv); }
