// A provider running `zarn-connect serve` and a caller running
// `zarn-connect forward`, joined by the real relay process: bytes between a
// local client and a loopback TCP service, refusals, and ending by SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "background_process.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "pairing/enrollment.h"
#include "process_runner.h"
#include "profile/config.h"
#include "relay_process.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using Args = std::vector<std::string>;
using testing::ProcessOutcome;

// zarn-connect as a background child.
class Background : public testing::BackgroundProcess {
 public:
  // Fixes the program to zarn-connect in the build tree; waiting on output and stopping come from
  // BackgroundProcess.
  explicit Background(Args args)
      : BackgroundProcess(ZARN_BINARY_DIR "/src/exe/zarn-connect", std::move(args)) {}
};

// A loopback TCP service that reads each connection to its end, then sends
// everything back and closes: answers arrive only after the client's half-close.
class EchoAfterEnd {
 public:
  // Binding port 0 lets the OS choose a free loopback port, read back before the thread starts so
  // port() is ready at once.
  EchoAfterEnd() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        // Connections are served one at a time; a failed accept or the stop flag ends the thread.
        tcp::socket socket = acceptor_.accept(ec);
        if (ec || stopping_) {
          return;
        }
        std::string all;
        // Reading to the end returns only when the client half-closes or closes, with ec set to
        // eof, which is why ec is not checked.
        asio::read(socket, asio::dynamic_buffer(all), ec);
        asio::write(socket, asio::buffer(all), ec);
        // Shutting down the send side gives the client its end of stream; the socket itself closes
        // when it leaves scope at the end of the iteration.
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
    });
  }
  ~EchoAfterEnd() {
    // A last connection wakes the blocked accept, which then sees the flag.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    // stopping_ is set before connecting, so the accept this wakes sees it; join then waits for
    // the thread to return before the acceptor is closed.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    poke.close(ec);
    acceptor_.close(ec);
  }
  unsigned short port() const { return port_; }

 private:
  // io_ is declared before acceptor_, which is built from it, and stopping_ before thread_, so
  // both exist before the thread starts.
  asio::io_context io_;
  std::atomic<bool> stopping_ = false;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A deterministic byte sequence computed from each index, so the same data is produced on each run
// without being stored.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 2654435761u) >> 11);
  }
  return s;
}

// Tests compare hex SHA-256 digests, so a mismatch prints two short strings rather than megabytes
// of data.
std::string digest(const std::string& data) { return hexEncode(crypto::sha256(data)); }

// Sends `data` through the caller's listener, half-closes and reads the answer to its end
// (nothing when the session was refused).
std::string exchange(unsigned short port, const std::string& data) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  asio::write(socket, asio::buffer(data), ec);
  EXPECT_FALSE(ec) << ec.message();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  // Reads until the forwarder ends the connection; a good session ends with eof after the whole
  // echo.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  // A refused session closes the local connection with the request unread, which resets it.
  EXPECT_TRUE(ec == asio::error::eof || (ec == asio::error::connection_reset && answer.empty()))
      << ec.message();
  return answer;
}

unsigned short portOf(const std::string& listening) {
  const std::size_t colon = listening.find(':');
  const std::size_t space = listening.find(' ');
  if (colon == std::string::npos || space == std::string::npos || space < colon) {
    return 0;
  }
  return static_cast<unsigned short>(std::stoul(listening.substr(colon + 1, space - colon - 1)));
}

class ServeForwardProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory under /tmp, with the relay's data in dir_/relay and its
    // log, dir_/relay.log, beside it.
    char tmp[] = "/tmp/zarn-serve-forward-XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    dir_ = tmp;
    relay_ = std::make_unique<testing::RelayProcess>("127.0.0.1:0", (dir_ / "relay").string());
    ASSERT_TRUE(relay_->ok()) << "zarn-relay did not start";
  }
  void TearDown() override {
    // The relay is stopped before the directory holding its data and log is removed.
    relay_.reset();
    fs::remove_all(dir_);
  }

  // Runs zarn-connect to completion in dir_; when it cannot be run, the failure is recorded and a
  // default ProcessOutcome is returned.
  ProcessOutcome zarn(Args args) {
    testing::ProcessSpec spec;
    spec.program = ZARN_BINARY_DIR "/src/exe/zarn-connect";
    spec.args = std::move(args);
    spec.workingDir = dir_.string();
    Result<ProcessOutcome> outcome = testing::runProcess(spec);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    return outcome.ok() ? *outcome : ProcessOutcome{};
  }

  // A provider sharing "web" towards `target`, registered with the relay,
  // and a caller that joined with its connection key.
  void shareAndJoin(const std::string& target) {
    // share writes the provider's config.json and connection-key-web.txt into provider();
    // registerProvider is then called in this process with the loaded config, and join reads that
    // key file into the caller's profile.
    ProcessOutcome shared = zarn({"share", "--dir", provider().string(), "--relay", relay_->baseURL(),
                                  "--service", "web", "--target", target});
    // An ASSERT here returns only from this helper, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(shared.exitStatus, 0) << shared.err;
    Result<profile::Config> config = profile::load((provider() / "config.json").string());
    ASSERT_TRUE(config.ok()) << config.error().message();
    providerId_ = config->id;
    Status registered = pairing::registerProvider(Context::background(), *config);
    ASSERT_TRUE(registered.ok()) << registered.error().message();
    ProcessOutcome joined = zarn(
        {"join", "--dir", caller().string(), "--key-file", (provider() / "connection-key-web.txt").string()});
    ASSERT_EQ(joined.exitStatus, 0) << joined.err;
  }

  fs::path provider() const { return dir_ / "provider"; }
  fs::path caller() const { return dir_ / "caller"; }
  Args serveArgs() const { return {"serve", "--config", (provider() / "config.json").string()}; }
  Args forwardArgs() const {
    // Listening on port 0 means the real port is known only from forward's output.
    return {"forward", "--config",  (caller() / "config.json").string(),
            "--peer",  providerId_, "--service",
            "web",     "--listen",  "127.0.0.1:0"};
  }

  fs::path dir_;
  std::unique_ptr<testing::RelayProcess> relay_;
  std::string providerId_;
};

TEST_F(ServeForwardProcessTest, BytesFlowBothWaysAfterTheCallerHalfCloses) {
  EchoAfterEnd echo;
  ASSERT_NO_FATAL_FAILURE(shareAndJoin("127.0.0.1:" + std::to_string(echo.port())));
  Background serving(serveArgs());
  // The equality requires waitOut to return all stdout so far, so it shows the serving line is the
  // only output at this point.
  const std::string servingLine = "serving device=" + providerId_ + " services=1\n";
  ASSERT_EQ(serving.waitOut(servingLine), servingLine);
  Background forwarding(forwardArgs());
  const std::string listening = forwarding.waitOut("verified when a connection is made.\n");
  // The listening line and the readiness sentence arrive together, and portOf reads the port from
  // the first.
  const unsigned short port = portOf(listening);
  ASSERT_NE(port, 0) << listening;
  EXPECT_EQ(listening, "listening=127.0.0.1:" + std::to_string(port) + " peer=" + providerId_ +
                           " service=web\nLocal listener ready; remote service and SSH login are verified "
                           "when a connection is made.\n");

  // 3 MiB plus 17 bytes go out and must all come back after the half-close, since the echo service
  // answers only at end of stream.
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  const std::string answer = exchange(port, data);
  EXPECT_EQ(answer.size(), data.size());
  EXPECT_EQ(digest(answer), digest(data));
  // A second session on the socket the provider re-opened meanwhile.
  EXPECT_EQ(exchange(port, "again"), "again");

  Result<profile::Config> callerConfig = profile::load((caller() / "config.json").string());
  ASSERT_TRUE(callerConfig.ok());
  const std::string connected = "connected peer=" + callerConfig->id + " service=web\n";
  // The provider prints one connected line per session, so two exchanges give exactly two lines
  // after the serving line.
  EXPECT_EQ(serving.waitOut(connected + connected), servingLine + connected + connected);

  // Both processes must exit with status 0 on SIGTERM and have written nothing to stderr.
  EXPECT_EQ(forwarding.stop(), 0);
  EXPECT_EQ(serving.stop(), 0);
  EXPECT_EQ(forwarding.err(), "");
  EXPECT_EQ(serving.err(), "");
}

TEST_F(ServeForwardProcessTest, UnavailableServiceEndsTheCallersConnection) {
  // The port of an echo service already destroyed, so nothing listens there when the provider
  // tries to reach its target.
  unsigned short closedPort = 0;
  {
    EchoAfterEnd gone;
    closedPort = gone.port();
  }
  ASSERT_NO_FATAL_FAILURE(shareAndJoin("127.0.0.1:" + std::to_string(closedPort)));
  Background serving(serveArgs());
  serving.waitOut("serving device=");
  Background forwarding(forwardArgs());
  const unsigned short port = portOf(forwarding.waitOut("verified when a connection is made.\n"));
  ASSERT_NE(port, 0);

  // The provider cannot reach its target, so the local connection ends with no answer; exchange
  // accepts eof or a reset here.
  EXPECT_EQ(exchange(port, "hello"), "");
  EXPECT_EQ(serving.waitErr("local service unavailable\n"), "local service unavailable\n");
  EXPECT_EQ(forwarding.stop(), 0);
  EXPECT_EQ(serving.stop(), 0);
}

// The relay still holds an allow entry that the provider has since withdrawn:
// the relay pairs the caller, and the provider turns it away before any
// handshake; the caller's local connection simply ends.
TEST_F(ServeForwardProcessTest, ProviderRefusesACallerItNoLongerAllows) {
  EchoAfterEnd echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  const fs::path prov = dir_ / "prov-a";
  const fs::path call = dir_ / "call-b";
  const fs::path other = dir_ / "other-c";
  // Three profiles whose IDs are their directory names, all pointing at this relay.
  for (const fs::path& profile : {prov, call, other}) {
    ProcessOutcome made = zarn({"init", "--dir", profile.string(), "--id", profile.filename().string(),
                                "--relay", relay_->baseURL()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }
  const std::string provConfig = (prov / "config.json").string();
  const std::string callConfig = (call / "config.json").string();
  // Order matters: the registrations are exported while the allow list still names call-b, and the
  // later expose narrows it to other-c on the provider side only.
  for (const Args& args :
       {Args{"trust", "--config", provConfig, "--identity", (call / "identity.json").string()},
        Args{"trust", "--config", provConfig, "--identity", (other / "identity.json").string()},
        Args{"trust", "--config", callConfig, "--identity", (prov / "identity.json").string(), "--service",
             "plain"},
        Args{"expose", "--config", provConfig, "--service", "plain", "--target", target, "--allow",
             "call-b,other-c"},
        Args{"export-registration", "--config", provConfig, "--output", (dir_ / "prov.json").string()},
        Args{"export-registration", "--config", callConfig, "--output", (dir_ / "call.json").string()},
        Args{"expose", "--config", provConfig, "--service", "plain", "--target", target, "--allow",
             "other-c"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProcessOutcome done = zarn(args);
    ASSERT_EQ(done.exitStatus, 0) << done.err;
  }
  // The relay's store gets both registrations while it is running, through separate zarn-relay
  // processes.
  for (const char* file : {"prov.json", "call.json"}) {
    testing::ProcessSpec spec;
    spec.program = ZARN_BINARY_DIR "/src/exe/zarn-relay";
    spec.args = {"import-registration", "--data", (dir_ / "relay").string(), (dir_ / file).string()};
    Result<ProcessOutcome> imported = testing::runProcess(spec);
    ASSERT_TRUE(imported.ok()) << imported.error().message();
    ASSERT_EQ(imported->exitStatus, 0) << imported->err;
  }

  Background serving({"serve", "--config", provConfig});
  serving.waitOut("serving device=prov-a services=1\n");
  Background forwarding({"forward", "--config", callConfig, "--peer", "prov-a", "--service", "plain",
                         "--listen", "127.0.0.1:0"});
  const unsigned short port = portOf(forwarding.waitOut("verified when a connection is made.\n"));
  ASSERT_NE(port, 0);

  // The relay pairs the caller from its stale entry, but the provider refuses, so nothing comes
  // back.
  EXPECT_EQ(exchange(port, "let me in"), "");
  EXPECT_EQ(serving.waitErr("peer denied for service\n"), "peer denied for service\n");
  EXPECT_EQ(forwarding.stop(), 0);
  EXPECT_EQ(serving.stop(), 0);
  // Exact equality shows the provider logged the refusal once and nothing else on stderr.
  EXPECT_EQ(serving.err(), "peer denied for service\n");
}

}  // namespace
}  // namespace zarn
