// Port mappings end to end: a provider running `zarn-connect serve`, callers
// running `zarn-connect forward`, the real zarn-relay between them, set up by
// hand (init, trust, expose, export-registration, import-registration).
// Covers bulk transfer with a half-close, a real OpenSSH login through the
// mapping, refusals as both devices report them, the slot limits of both
// roles and ending by SIGINT.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "background_process.h"
#include "base/encoding.h"
#include "process_runner.h"
#include "relay_process.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ProcessOutcome;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;  // bounds a hang, never a pause
constexpr char kConnect[] = ZARN_BINARY_DIR "/src/exe/zarn-connect";
constexpr char kRelay[] = ZARN_BINARY_DIR "/src/exe/zarn-relay";
constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kListenerReady[] = "verified when a connection is made.\n";

int millis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

using Background = testing::BackgroundProcess;

// How a bounded read ended.
enum class ReadEnd { kData, kEnd, kReset, kQuiet };
std::ostream& operator<<(std::ostream& os, ReadEnd end) {
  constexpr const char* kNames[] = {"data", "end of stream", "reset", "nothing within the wait"};
  return os << kNames[static_cast<int>(end)];
}

// One loopback TCP connection whose every wait is bounded. Owned by one test
// thread at a time; closed by its destructor.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Conn() { close(); }

  static Conn to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return Conn(-1);
    }
    return Conn(fd);
  }

  bool ok() const { return fd_ >= 0; }
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, millis(kBound)) != 1) {
        return false;
      }
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Appends what arrives within `wait` to `into`.
  ReadEnd readSome(std::string& into, std::chrono::milliseconds wait = kBound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millis(wait)) != 1) {
      return ReadEnd::kQuiet;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return ReadEnd::kData;
    }
    return n == 0 ? ReadEnd::kEnd : ReadEnd::kReset;
  }
  // Reads until `want` bytes arrived or the stream ended; the bytes read.
  std::string readExactly(std::size_t want) {
    std::string got;
    while (got.size() < want && readSome(got) == ReadEnd::kData) {
    }
    return got;
  }
  // Reads to the end of the stream; how it ended (kEnd, or what stopped it).
  ReadEnd readToEnd(std::string& into) {
    for (;;) {
      const ReadEnd end = readSome(into);
      if (end != ReadEnd::kData) {
        return end;
      }
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A loopback TCP listener on a port the system chose. Owned by one test;
// wake() makes a blocked accept() return.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  unsigned short port() const { return port_; }
  // The next connection, or a closed Conn once woken or past the bound.
  Conn accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millis(kBound)) != 1) {
      return Conn(-1);
    }
    return Conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  void wake() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// A port that was free a moment ago, for programs that take no port 0.
unsigned short freePort() { return Listener().port(); }

// Streaming SHA-256, so hundreds of megabytes are never held at once.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &size);
    digest.resize(size);
    return hexEncode(digest);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes `total` deterministic bytes for `seed` (xorshift64*, in blocks of
// uneven size) to `conn`, adding them to `hash`; false when writing failed.
bool sendPattern(Conn& conn, std::uint64_t seed, std::size_t total, Sha256& hash) {
  std::string block;
  std::uint64_t state = seed | 1;
  std::size_t sent = 0;
  for (std::size_t round = 0; sent < total; ++round) {
    block.resize(std::min<std::size_t>(total - sent, 20000 + (round * 7919) % 50000));
    for (char& c : block) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      c = static_cast<char>((state * 2685821657736338717ull) >> 56);
    }
    hash.add(block);
    if (!conn.sendAll(block)) {
      return false;
    }
    sent += block.size();
  }
  return true;
}

// What a connection delivered until it stopped, and how it stopped.
struct Received {
  std::size_t size = 0;
  std::string digest;
  ReadEnd end = ReadEnd::kQuiet;
};
Received receiveAll(Conn& conn) {
  Received got;
  Sha256 hash;
  std::string buffer;
  for (;;) {
    buffer.clear();
    got.end = conn.readSome(buffer);
    if (got.end != ReadEnd::kData) {
      break;
    }
    got.size += buffer.size();
    hash.add(buffer);
  }
  got.digest = hash.hex();
  return got;
}

unsigned short portOf(const std::string& listening) {
  const std::size_t colon = listening.find(':');
  const std::size_t space = listening.find(' ');
  if (colon == std::string::npos || space == std::string::npos || space < colon) {
    return 0;
  }
  return static_cast<unsigned short>(std::stoul(listening.substr(colon + 1, space - colon - 1)));
}

// A loopback service that echoes each connection as its bytes come, until the
// client's end; one thread per connection. Owned by one test.
class EchoService {
 public:
  EchoService() {
    acceptor_ = std::thread([this] {
      for (;;) {
        Conn conn = listener_.accept();
        if (!conn.ok() || stopping_) {
          return;
        }
        std::lock_guard lock(mu_);
        fds_.push_back(conn.fd());
        sessions_.emplace_back([this, c = std::move(conn)]() mutable {
          std::string data;
          while (c.readSome(data) == ReadEnd::kData && c.sendAll(data)) {
            data.clear();
          }
          // Closed under the lock, so the destructor never shuts down a reused descriptor.
          std::lock_guard closing(mu_);
          fds_.erase(std::find(fds_.begin(), fds_.end(), c.fd()));
          c.close();
        });
      }
    });
  }
  ~EchoService() {
    stopping_ = true;
    listener_.wake();
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    // No new sessions start once the acceptor has ended.
    for (std::thread& t : sessions_) {
      t.join();
    }
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  Listener listener_;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> sessions_;
};

// One profile to set up by hand: its directory name is its device ID.
struct Device {
  fs::path dir;
  std::string id() const { return dir.filename().string(); }
  std::string config() const { return (dir / "config.json").string(); }
  std::string identity() const { return (dir / "identity.json").string(); }
};

class MappingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmp[] = "/tmp/zarn-mapping-XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    dir_ = tmp;
  }
  void TearDown() override {
    relay_.reset();
    fs::remove_all(dir_);
  }

  ProcessOutcome run(const std::string& program, Args args) {
    testing::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.workingDir = dir_.string();
    Result<ProcessOutcome> outcome = testing::runProcess(spec);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    return outcome.ok() ? *outcome : ProcessOutcome{};
  }

  // Starts a relay with its data under the directory `name` and names the
  // profiles of a provider "prov-a" and a caller "call-b" there.
  void startRelay(const std::string& name = "") {
    base_ = name.empty() ? dir_ : dir_ / name;
    fs::create_directories(base_);
    relay_ = std::make_unique<testing::RelayProcess>("127.0.0.1:0", (base_ / "relay").string());
    ASSERT_TRUE(relay_->ok()) << "zarn-relay did not start";
    provider_ = {base_ / "prov-a"};
    caller_ = {base_ / "call-b"};
  }

  void init(const Device& device) {
    ProcessOutcome made = run(
        kConnect, {"init", "--dir", device.dir.string(), "--id", device.id(), "--relay", relay_->baseURL()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }

  // The provider offers `service` at `target` to the caller, each trusting the
  // identity file given for the other, and the relay admits both.
  void map(const std::string& service, const std::string& target, const std::string& callerIdentity,
           const std::string& providerIdentity) {
    ASSERT_NO_FATAL_FAILURE(init(provider_));
    ASSERT_NO_FATAL_FAILURE(init(caller_));
    const std::string provJson = (base_ / "prov.json").string();
    const std::string callJson = (base_ / "call.json").string();
    for (const Args& args :
         {Args{"trust", "--config", provider_.config(), "--identity", callerIdentity},
          Args{"trust", "--config", caller_.config(), "--identity", providerIdentity, "--service", service},
          Args{"expose", "--config", provider_.config(), "--service", service, "--target", target, "--allow",
               caller_.id()},
          Args{"export-registration", "--config", provider_.config(), "--output", provJson},
          Args{"export-registration", "--config", caller_.config(), "--output", callJson}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      ProcessOutcome done = run(kConnect, args);
      ASSERT_EQ(done.exitStatus, 0) << done.err;
    }
    for (const std::string& file : {provJson, callJson}) {
      ProcessOutcome imported =
          run(kRelay, {"import-registration", "--data", (base_ / "relay").string(), file});
      ASSERT_EQ(imported.exitStatus, 0) << imported.err;
    }
  }
  void map(const std::string& service, const std::string& target) {
    map(service, target, caller_.identity(), provider_.identity());
  }

  std::unique_ptr<Background> serve() {
    auto serving = std::make_unique<Background>(kConnect, Args{"serve", "--config", provider_.config()});
    const std::string line = "serving device=prov-a services=1\n";
    EXPECT_EQ(serving->waitOut(line), line);
    return serving;
  }
  // A forward process; `port` receives its listening port (0 if it never listened).
  std::unique_ptr<Background> forward(const std::string& service, unsigned short& port) {
    auto forwarding = std::make_unique<Background>(
        kConnect, Args{"forward", "--config", caller_.config(), "--peer", "prov-a", "--service", service,
                       "--listen", "127.0.0.1:0"});
    port = portOf(forwarding->waitOut(kListenerReady));
    EXPECT_NE(port, 0) << forwarding->out() << forwarding->err();
    return forwarding;
  }

  fs::path dir_;
  fs::path base_;
  std::unique_ptr<testing::RelayProcess> relay_;
  Device provider_;
  Device caller_;
};

// 256 MiB each way at once. The service sends its first half while the
// upload runs and its second half only after the caller's half-close, so all
// of it arriving proves the way back stays open until the service closes.
TEST_F(MappingProcessTest, TwoHundredFiftySixMebibytesEachWayArriveUnchanged) {
  constexpr std::size_t kSize = std::size_t{256} << 20;
  ASSERT_NO_FATAL_FAILURE(startRelay());
  Listener service;
  ASSERT_NO_FATAL_FAILURE(map("bulk", "127.0.0.1:" + std::to_string(service.port())));

  Received atService;
  std::string sentDown;
  bool serviceSent = false;
  std::thread serviceSide([&] {
    Conn conn = service.accept();
    if (!conn.ok()) {
      return;
    }
    Sha256 down;
    bool firstHalf = false;
    std::thread sender([&] { firstHalf = sendPattern(conn, 2, kSize / 2, down); });
    atService = receiveAll(conn);
    sender.join();
    // The second half goes out only now that the caller's half-close has arrived.
    serviceSent = firstHalf && atService.end == ReadEnd::kEnd && sendPattern(conn, 3, kSize / 2, down);
    sentDown = down.hex();
    conn.close();
  });

  auto serving = serve();
  unsigned short port = 0;
  auto forwarding = forward("bulk", port);
  Conn app = Conn::to(port);
  if (!app.ok()) {
    service.wake();
    serviceSide.join();
    FAIL() << "no connection to the caller's listener";
  }
  Sha256 up;
  bool appSent = false;
  std::thread uploader([&] {
    appSent = sendPattern(app, 1, kSize, up);
    app.shutdownSend();
  });
  const Received atApp = receiveAll(app);
  uploader.join();
  serviceSide.join();

  EXPECT_TRUE(appSent);
  EXPECT_TRUE(serviceSent);
  EXPECT_EQ(atService.end, ReadEnd::kEnd);
  EXPECT_EQ(atService.size, kSize);
  EXPECT_EQ(atService.digest, up.hex());
  EXPECT_EQ(atApp.end, ReadEnd::kEnd);
  EXPECT_EQ(atApp.size, kSize);
  EXPECT_EQ(atApp.digest, sentDown);
  EXPECT_EQ(forwarding->stop(SIGINT), 0);
  EXPECT_EQ(serving->stop(SIGINT), 0);
  EXPECT_EQ(forwarding->err(), "");
  EXPECT_EQ(serving->err(), "");
}

// The OpenSSH client logs in to a throwaway sshd mapped as the "ssh" service.
TEST_F(MappingProcessTest, OpenSSHLogsInThroughTheMapping) {
  if (::access(kSshd, X_OK) != 0) {
    GTEST_SKIP() << kSshd << " is not installed";
  }
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  const std::string user = account->pw_name;
  ASSERT_NO_FATAL_FAILURE(startRelay());
  const fs::path ssh = dir_ / "sshd";
  fs::create_directories(ssh);
  for (const char* key : {"host-key", "login-key"}) {
    ProcessOutcome made =
        run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (ssh / key).string(), "-C", key});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }
  fs::copy_file(ssh / "login-key.pub", ssh / "authorized_keys");
  const unsigned short sshdPort = freePort();
  {
    std::ofstream config(ssh / "sshd_config");
    config << "ListenAddress 127.0.0.1:" << sshdPort << "\n"
           << "HostKey " << (ssh / "host-key").string() << "\n"
           << "AuthorizedKeysFile " << (ssh / "authorized_keys").string() << "\n"
           << "AuthenticationMethods publickey\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           << "UsePAM no\nStrictModes no\nPidFile none\nUseDNS no\nPrintMotd no\n"
           << "PermitRootLogin prohibit-password\n";
  }
  Background sshd(kSshd, {"-D", "-e", "-f", (ssh / "sshd_config").string()}, /*privateRun=*/true);
  ASSERT_NE(sshd.waitErr("Server listening on").find("Server listening on"), std::string::npos) << sshd.err();

  ASSERT_NO_FATAL_FAILURE(map("ssh", "127.0.0.1:" + std::to_string(sshdPort)));
  auto serving = serve();
  unsigned short port = 0;
  auto forwarding = forward("ssh", port);
  ProcessOutcome login =
      run("/usr/bin/ssh",
          {"-F", "/dev/null", "-p", std::to_string(port), "-i", (ssh / "login-key").string(), "-o",
           "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
           "BatchMode=yes", "-o", "LogLevel=ERROR", user + "@127.0.0.1", "whoami"});
  EXPECT_EQ(login.exitStatus, 0) << login.err << sshd.err();
  EXPECT_EQ(login.out, user + "\n");
  EXPECT_NE(serving->out().find("connected peer=call-b service=ssh\n"), std::string::npos) << serving->out();
  EXPECT_EQ(forwarding->stop(SIGINT), 0);
  EXPECT_EQ(serving->stop(SIGINT), 0);
  EXPECT_EQ(forwarding->err(), "");
  EXPECT_EQ(serving->err(), "");
}

// Sessions that the provider ends: each device reports its line, and the
// caller's local connection, which sent nothing, sees a plain end of stream.
TEST_F(MappingProcessTest, RefusedSessionsAreReportedAndEndTheLocalConnection) {
  const std::string rejected = "end-to-end authentication rejected\n";
  struct Case {
    const char* name;
    bool targetListens;
    const char* impostor;  // a device of the same ID whose identity the other side trusts, or ""
    std::string providerErr, callerErr;
  };
  const Case cases[] = {
      {"target not listening", false, "", "local service unavailable\n", ""},
      {"provider pins another identity of the caller", true, "call-b", rejected, rejected},
      {"caller pins another identity of the provider", true, "prov-a", rejected, rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startRelay(std::string("case-") + std::to_string(&c - cases)));
    std::string target;
    std::unique_ptr<EchoService> echo;
    if (c.targetListens) {
      echo = std::make_unique<EchoService>();
      target = echo->target();
    } else {
      target = "127.0.0.1:" + std::to_string(freePort());
    }
    std::string callerIdentity = caller_.identity();
    std::string providerIdentity = provider_.identity();
    if (*c.impostor != '\0') {
      const Device impostor{base_ / "impostor" / c.impostor};
      ASSERT_NO_FATAL_FAILURE(init(impostor));
      (c.impostor == caller_.id() ? callerIdentity : providerIdentity) = impostor.identity();
    }
    ASSERT_NO_FATAL_FAILURE(map("plain", target, callerIdentity, providerIdentity));
    auto serving = serve();
    unsigned short port = 0;
    auto forwarding = forward("plain", port);

    Conn app = Conn::to(port);
    ASSERT_TRUE(app.ok());
    std::string got;
    EXPECT_EQ(app.readToEnd(got), ReadEnd::kEnd);
    EXPECT_EQ(got, "");
    EXPECT_EQ(serving->waitErr(c.providerErr), c.providerErr);
    if (!c.callerErr.empty()) {
      EXPECT_EQ(forwarding->waitErr(c.callerErr), c.callerErr);
    }
    EXPECT_EQ(forwarding->stop(SIGINT), 0);
    EXPECT_EQ(serving->stop(SIGINT), 0);
    EXPECT_EQ(forwarding->err(), c.callerErr);
    EXPECT_EQ(serving->err(), c.providerErr);
    EXPECT_EQ(serving->out().find("connected"), std::string::npos);
    relay_.reset();
  }
}

// Sixteen sessions hold every relay slot of the provider: a seventeenth caller
// is paired only once one of them ends. Eight sessions fill one forward
// process, whose ninth local connection is closed at once. SIGINT then ends
// every process with status 0 while sessions still run, and ends them.
TEST_F(MappingProcessTest, SlotLimitsOfBothRolesAndInterruptWithSessionsOpen) {
  ASSERT_NO_FATAL_FAILURE(startRelay());
  EchoService echo;
  ASSERT_NO_FATAL_FAILURE(map("echo", echo.target()));
  auto serving = serve();
  unsigned short ports[3] = {};
  std::unique_ptr<Background> forwards[3];
  for (int i = 0; i < 3; ++i) {
    forwards[i] = forward("echo", ports[i]);
  }

  std::vector<Conn> sessions;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    Conn& conn = sessions.emplace_back(Conn::to(ports[i / 8]));
    const std::string hello = "session " + std::to_string(i);
    ASSERT_TRUE(conn.sendAll(hello));
    ASSERT_EQ(conn.readExactly(hello.size()), hello);
  }
  const std::string connected = "connected peer=call-b service=echo\n";
  serving->waitOut(connected, 16);

  Conn ninth = Conn::to(ports[0]);
  ASSERT_TRUE(ninth.ok());
  std::string none;
  const ReadEnd ninthEnd = ninth.readToEnd(none);
  EXPECT_TRUE(ninthEnd == ReadEnd::kEnd || ninthEnd == ReadEnd::kReset);
  EXPECT_EQ(none, "");

  // The negative check waits a little: its passing can only be too generous, never wrong.
  Conn late = Conn::to(ports[2]);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(late.sendAll("seventeenth"));
  std::string early;
  EXPECT_EQ(late.readSome(early, 1500ms), ReadEnd::kQuiet) << early;
  sessions[3].close();
  EXPECT_EQ(late.readExactly(11), "seventeenth");
  const std::string text = serving->waitOut(connected, 17);
  int count = 0;
  for (std::size_t at = text.find(connected); at != std::string::npos; at = text.find(connected, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 17);

  for (auto& forwarding : forwards) {
    EXPECT_EQ(forwarding->stop(SIGINT), 0);
    EXPECT_EQ(forwarding->err(), "");
  }
  EXPECT_EQ(serving->stop(SIGINT), 0);
  EXPECT_EQ(serving->err(), "");
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i == 3) {
      continue;
    }
    SCOPED_TRACE(i);
    std::string rest;
    const ReadEnd end = sessions[i].readToEnd(rest);
    EXPECT_TRUE(end == ReadEnd::kEnd || end == ReadEnd::kReset);
  }
  EXPECT_FALSE(Conn::to(ports[0]).ok()) << "the listener outlived its process";
}

}  // namespace
}  // namespace zarn
