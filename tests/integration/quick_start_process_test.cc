// Quick start as processes: `host` and `connect` with their profiles in a
// per-user configuration directory (XDG_CONFIG_HOME in a temporary
// directory), joined by the real relay process, and the failures that the
// panel reads from the "allow-error=" line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "background_process.h"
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

// ZARN_BINARY_DIR must expand to a string literal, which is joined to the path at compile time;
// runProcess does not search PATH, so this must be a full path.
constexpr char kProgram[] = ZARN_BINARY_DIR "/src/exe/zarn-connect";
// These are exact lines printed by the program; the tests wait for them and compare whole outputs
// against them, so a change in wording must be made here too.
constexpr char kReady[] = "Ready. Paste this connection key on the other computer (keep it private):\n";
constexpr char kListenerReady[] =
    "Local listener ready; remote service and SSH login are verified when a connection is made.\n";
constexpr char kHostSetupRequired[] =
    "HOST_SETUP_REQUIRED: use agent allow or install-host to authorize embedded SSH";

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates the file, so afterwards it holds exactly text; an empty text leaves an existing, empty
// file.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// zarn-connect as a background child.
class Background : public testing::BackgroundProcess {
 public:
  explicit Background(Args args) : BackgroundProcess(kProgram, std::move(args)) {}
};

// A loopback TCP service that reads each connection to its end, then sends
// everything back and closes.
class EchoService {
 public:
  // Binding to port 0 lets the kernel choose a free port, which is read back before the thread
  // starts, so address() is valid at once.
  EchoService() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Connections are served one at a time on this thread: read returns at the client's
    // half-close, the whole body is echoed back, and shutting down the send side lets the client's
    // read-to-end finish.
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = acceptor_.accept(ec);
        // stopping_ is checked after accept, so the destructor's wake-up connection is dropped
        // instead of being echoed.
        if (ec || stopping_) {
          return;
        }
        std::string all;
        asio::read(socket, asio::dynamic_buffer(all), ec);
        asio::write(socket, asio::buffer(all), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
    });
  }
  ~EchoService() {
    // A last connection wakes the blocked accept, which then sees the flag.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    // The poke socket stays open until after join, so its connection is still there when accept
    // returns.
    thread_.join();
    poke.close(ec);
    acceptor_.close(ec);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // io_ is declared before acceptor_ because members are built in declaration order and the
  // acceptor's constructor needs it.
  asio::io_context io_;
  // Atomic because the destructor sets it on the test thread while the service thread reads it.
  std::atomic<bool> stopping_ = false;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound once, then released).
std::string closedAddress() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, which frees the port; a later connect to it is refused unless
  // something else has taken the port.
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Sends `data` to the caller's listener, half-closes and reads the answer to its end.
std::string exchange(unsigned short port, const std::string& data) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // Errors become test failures, but the function carries on, so a failed connection shows up as
  // an empty answer.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  asio::write(socket, asio::buffer(data), ec);
  EXPECT_FALSE(ec) << ec.message();
  // This half-close is what tells EchoService that the request is complete.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  // Reading until end-of-file gathers the whole echo; the end-of-file error left in ec is expected
  // and not checked.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// The port of the last "listening=127.0.0.1:PORT " line in `out`, or 0.
unsigned short listeningPort(const std::string& out) {
  const std::size_t line = out.rfind("listening=127.0.0.1:");
  if (line == std::string::npos) {
    return 0;
  }
  const std::size_t start = line + std::string("listening=127.0.0.1:").size();
  // stoul throws if no digits follow the prefix.
  return static_cast<unsigned short>(std::stoul(out.substr(start, out.find(' ', start) - start)));
}

class QuickStartProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the directory it created.
    char pattern[] = "/tmp/zarn-quick-start-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Every child inherits this: the per-user profiles land in the temporary directory.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1), 0);
    // The relay listens on a port chosen by the kernel and keeps its data inside the temporary
    // directory.
    relay_ = std::make_unique<testing::RelayProcess>("127.0.0.1:0", (dir_ / "relay").string());
    ASSERT_TRUE(relay_->ok()) << "zarn-relay did not start";
  }
  void TearDown() override {
    // The relay is stopped before the directory it writes to is removed.
    relay_.reset();
    // Unsetting the variable keeps later tests in the same process from inheriting it.
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }

  // Runs the program to completion in dir_. A runner error, such as a timeout, counts as a test
  // failure and gives a default outcome with exitStatus -1, so the caller's checks fail as well.
  ProcessOutcome zarn(Args args) {
    testing::ProcessSpec spec;
    spec.program = kProgram;
    spec.args = std::move(args);
    spec.workingDir = dir_.string();
    Result<ProcessOutcome> outcome = testing::runProcess(spec);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    return outcome.ok() ? *outcome : ProcessOutcome{};
  }

  // These are the profile directories under XDG_CONFIG_HOME that the tests expect when no --dir is
  // given.
  fs::path provider() const { return dir_ / "xdg" / "zarn-connect" / "provider"; }
  fs::path client() const { return dir_ / "xdg" / "zarn-connect" / "client"; }

  fs::path dir_;
  std::unique_ptr<testing::RelayProcess> relay_;
};

TEST_F(QuickStartProcessTest, HostAndConnectCarryBytesThroughTheRelay) {
  EchoService echo;
  Background host({"host", "--relay", relay_->baseURL(), "--target", echo.address()});
  // The config and key file are read only after the "serving device=" prefix has appeared in the
  // output.
  const std::string hostOut = host.waitOut("serving device=");
  Result<profile::Config> config = profile::load((provider() / "config.json").string());
  ASSERT_TRUE(config.ok()) << config.error().message() << "\n" << hostOut << host.err();
  const std::string key = readFile(provider() / "connection-key-ssh.txt");
  ASSERT_TRUE(key.starts_with("zarn1.") && key.ends_with("\n")) << key;
  // The whole expected stdout is built from the loaded config: the path of each created file, the
  // ready text, the key itself and then the serving line, in that order.
  const std::string servingLine = "serving device=" + config->id + " services=1\n";
  EXPECT_EQ(host.waitOut(servingLine),
            "created=" + (provider() / "config.json").string() + "\ndevice=" + config->id +
                "\npublicIdentity=" + (provider() / "identity.json").string() +
                "\nconnectionKeyFile=" + (provider() / "connection-key-ssh.txt").string() +
                "\nregistration=" + (provider() / "registration.json").string() + "\n" + kReady + key +
                servingLine);
  // The host's service is ssh, and its target is the echo address passed with --target.
  EXPECT_EQ(config->services.at("ssh").target, echo.address());

  const fs::path keyFile = dir_ / "key.txt";
  writeFile(keyFile, key);
  {
    Background connect({"connect", "--key-file", keyFile.string(), "--listen", "127.0.0.1:0"});
    const std::string out = connect.waitOut(kListenerReady);
    EXPECT_TRUE(out.starts_with("created=" + (client() / "config.json").string() + "\n")) << out;
    EXPECT_NE(out.find("joined=" + config->id + " service=ssh\n"), std::string::npos) << out;
    const unsigned short port = listeningPort(out);
    ASSERT_NE(port, 0) << out << connect.err();
    EXPECT_TRUE(out.ends_with("listening=127.0.0.1:" + std::to_string(port) + " peer=" + config->id +
                              " service=ssh\n" + kListenerReady))
        << out;
    // The bytes go from the test to the listener, through the relay and the host to EchoService,
    // and back; equality shows the full round trip.
    EXPECT_EQ(exchange(port, "through the relay"), "through the relay");
    EXPECT_EQ(connect.stop(), 0);
    EXPECT_EQ(connect.err(), "");
  }

  // The saved client profile is used as it is: no prompt, no new identity, the only peer's only service.
  Background again({"connect", "--listen", "127.0.0.1:0"});
  const std::string out = again.waitOut(kListenerReady);
  const unsigned short port = listeningPort(out);
  ASSERT_NE(port, 0) << out << again.err();
  // Exact equality: unlike the first run, there is no created= or joined= line.
  EXPECT_EQ(out, "listening=127.0.0.1:" + std::to_string(port) + " peer=" + config->id + " service=ssh\n" +
                     kListenerReady);
  EXPECT_EQ(exchange(port, "and again"), "and again");
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(again.err(), "");
  EXPECT_EQ(host.stop(), 0);
  EXPECT_EQ(host.err(), "");
}

TEST_F(QuickStartProcessTest, HostRefusesATargetThatIsNotRunningBeforeCreatingAnything) {
  // Nothing listens on this address, so the host's check of the target fails.
  const std::string target = closedAddress();
  ProcessOutcome hosted = zarn({"host", "--relay", relay_->baseURL(), "--target", target});
  const std::string text =
      "local service " + target + " is not running; start the SSH server or specify --target";
  EXPECT_EQ(hosted.exitStatus, 1);
  // The text appears twice: once after allow-error= and once on its own.
  EXPECT_EQ(hosted.err, "allow-error=" + text + "\n" + text + "\n");
  EXPECT_EQ(hosted.out, "");
  // The profile files are still absent, so the refusal came before anything was written.
  EXPECT_FALSE(fs::exists(provider() / "config.json"));
  EXPECT_FALSE(fs::exists(provider() / "identity.json"));
}

TEST_F(QuickStartProcessTest, RefusalsAreReportedWithTheirExactTexts) {
  EchoService echo;
  const fs::path log = dir_ / "host.log";
  writeFile(log, "");
  const fs::path missingLog = dir_ / "missing.log";
  const fs::path lostSetup = dir_ / "lost-setup";
  fs::create_directories(lostSetup);
  // A setup directory that holds only a grant file; the case expects HOST_SETUP_REQUIRED, and the
  // check below expects the directory to still hold only this file.
  writeFile(lostSetup / "ssh-grant.json", "{}\n");
  struct Case {
    Args args;
    std::string text;
    bool allowErrorLine;  // failures of quick start itself; dispatch refusals have none
  };
  const Case cases[] = {
      {{"host", "--allow-user", "someone", "--service", "web"}, "SSH_SERVICE_REQUIRED", true},
      {{"host", "--allow-user", "someone"}, kHostSetupRequired, true},
      {{"host", "--dir", lostSetup.string(), "--target", echo.address()}, "HOST_SETUP_REQUIRED", true},
      {{"host", "--config", (dir_ / "other.json").string(), "--target", echo.address()},
       "first use requires --dir for the private device identity",
       true},
      {{"host", "--host-log", log.string()}, "LOCAL_HOST_ACTION_REQUIRED", false},
      {{"connect", "--host-log", log.string()}, "LOCAL_HOST_ACTION_REQUIRED", false},
      {{"connect", "--allow-user", "x"}, "LOCAL_HOST_ACTION_REQUIRED", false},
      {{"connect", "--allow-user", "x", "--key-file", (dir_ / "none.txt").string()},
       "LOCAL_HOST_ACTION_REQUIRED",
       false},
      {{"host", "--allow-user", "x", "--host-log", missingLog.string()},
       "open " + missingLog.string() + ": No such file or directory",
       false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels each failure with the case's arguments, since all cases share the same
    // checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessOutcome outcome = zarn(c.args);
    EXPECT_EQ(outcome.exitStatus, 1);
    // For the second case this expects "allow-error=" plus kHostSetupRequired and a newline, then
    // kHostSetupRequired and a newline again; a dispatch refusal expects only its text and a
    // newline.
    EXPECT_EQ(outcome.err, (c.allowErrorLine ? "allow-error=" + c.text + "\n" : "") + c.text + "\n");
    EXPECT_EQ(outcome.out, "");
  }
  // None of them created a profile, a configuration or a log.
  EXPECT_FALSE(fs::exists(dir_ / "xdg"));
  EXPECT_FALSE(fs::exists(dir_ / "other.json"));
  EXPECT_FALSE(fs::exists(missingLog));
  EXPECT_EQ(readFile(log), "");
  // directory_iterator's order is unspecified, but with one expected entry the comparison is still
  // exact.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(lostSetup), fs::directory_iterator()),
            std::vector<fs::path>{lostSetup / "ssh-grant.json"});
}

TEST_F(QuickStartProcessTest, HostLogReceivesTheOutputWhileTheErrorAlsoReachesTheRealStream) {
  const fs::path log = dir_ / "host.log";
  writeFile(log, "earlier run\n");
  // With --host-log, the allow-error line is appended to the log after its earlier text, while
  // standard error gets only the plain text.
  ProcessOutcome outcome = zarn({"host", "--allow-user", "someone", "--host-log", log.string()});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(readFile(log), std::string("earlier run\nallow-error=") + kHostSetupRequired + "\n");
  EXPECT_EQ(outcome.err, std::string(kHostSetupRequired) + "\n");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(QuickStartProcessTest, ConnectNeedsAPeerWhenTheProfileTrustsTwo) {
  EchoService echo;
  const fs::path callerDir = dir_ / "caller";
  // Two providers each share a web service, register with the relay and are joined into the same
  // caller profile, so that profile trusts two peers.
  for (const std::string name : {"one", "two"}) {
    const fs::path providerDir = dir_ / name;
    ProcessOutcome shared = zarn({"share", "--dir", providerDir.string(), "--relay", relay_->baseURL(),
                                  "--service", "web", "--target", echo.address()});
    ASSERT_EQ(shared.exitStatus, 0) << shared.err;
    Result<profile::Config> config = profile::load((providerDir / "config.json").string());
    ASSERT_TRUE(config.ok()) << config.error().message();
    // Registers the provider with the relay from within the test process, using the loaded config.
    Status registered = pairing::registerProvider(Context::background(), *config);
    ASSERT_TRUE(registered.ok()) << registered.error().message();
    ProcessOutcome joined = zarn({"join", "--dir", callerDir.string(), "--key-file",
                                  (providerDir / "connection-key-web.txt").string()});
    ASSERT_EQ(joined.exitStatus, 0) << joined.err;
  }

  // Two peers are trusted and no peer is named, so connect refuses with the text expected below.
  ProcessOutcome outcome = zarn({"connect", "--dir", callerDir.string(), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.err,
            "allow-error=target service has not been trusted\ntarget service has not been trusted\n");
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace zarn
