// Sharing, joining, registration export and registration recovery against the
// real relay process: the zarn-connect binary for the commands, the pairing
// library where a step has no command of its own (provider registration,
// recovery around a tunnel socket).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "pairing/connection_key.h"
#include "pairing/enrollment.h"
#include "pairing/recovery.h"
#include "pairing/share.h"
#include "process_runner.h"
#include "profile/config.h"
#include "profile/private_files.h"
#include "relay/relay_failure.h"
#include "relay_process.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ProcessOutcome;

constexpr char kRunConnect[] = "Run connect with this config, then use SSH on 127.0.0.1:2222.\n";

// Reads the whole file as raw bytes. If the file cannot be opened, the result is an empty string
// rather than an error, so the assertion on the content is what fails.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates any existing file and writes the bytes unchanged; binary mode keeps the trailing
// newline of a connection key exactly as given.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A failed load records a non-fatal failure and returns a default Config, so the test keeps
// running and later checks on its empty fields fail instead.
profile::Config loadConfig(const fs::path& dir) {
  Result<profile::Config> config = profile::load((dir / "config.json").string());
  EXPECT_TRUE(config.ok()) << config.error().message();
  return config.ok() ? *config : profile::Config{};
}

// Each test gets its own temporary directory and a fresh relay process whose data lives under
// dir_/relay, so no state carries over between tests.
class PairingProcessTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX part of pattern in place, which is why dir_ is taken from pattern
  // after the call. Port 0 is left open here; tests that restart the relay read the bound address
  // back through address().
  void SetUp() override {
    char pattern[] = "/tmp/zarn-pairing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    relay_ = std::make_unique<testing::RelayProcess>("127.0.0.1:0", (dir_ / "relay").string());
    ASSERT_TRUE(relay_->ok()) << "zarn-relay did not start";
  }
  // The relay process is stopped first so that it no longer uses dir_/relay when the directory
  // tree is removed.
  void TearDown() override {
    relay_.reset();
    fs::remove_all(dir_);
  }

  // Runs the zarn-connect binary with dir_ as its working directory, so relative paths such as
  // "reg.json" resolve inside dir_. input is fed to standard input. A launch failure records a
  // non-fatal failure and returns an empty outcome.
  ProcessOutcome zarn(Args args, const std::string& input = "") {
    testing::ProcessSpec spec;
    spec.program = ZARN_BINARY_DIR "/src/exe/zarn-connect";
    spec.args = std::move(args);
    spec.workingDir = dir_.string();
    spec.input = input;
    Result<ProcessOutcome> outcome = testing::runProcess(spec);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    return outcome.ok() ? *outcome : ProcessOutcome{};
  }

  // A provider profile in dir_/provider sharing "ssh" and registered with the relay.
  profile::Config shareAndRegister() {
    // share has a command and runs as a process. Provider registration has none, so it runs
    // in-process from the profile that share just wrote.
    ProcessOutcome shared =
        zarn({"share", "--dir", (dir_ / "provider").string(), "--relay", relay_->baseURL()});
    EXPECT_EQ(shared.exitStatus, 0) << shared.err;
    profile::Config provider = loadConfig(dir_ / "provider");
    Status registered = pairing::registerProvider(Context::background(), provider);
    EXPECT_TRUE(registered.ok()) << registered.error().message();
    return provider;
  }

  // The file that share writes for the "ssh" service; later shares and joins read the key from
  // here.
  fs::path keyFile() const { return dir_ / "provider" / "connection-key-ssh.txt"; }

  // Root temporary directory of the test; provider, callers and relay data are all subdirectories
  // of it.
  fs::path dir_;
  // Replaced, not reused, when a test simulates a relay that lost its data.
  std::unique_ptr<testing::RelayProcess> relay_;
};

TEST_F(PairingProcessTest, ShareCreatesTheIdentityAndWritesAKeyForIt) {
  const fs::path provider = dir_ / "provider";
  ProcessOutcome shared = zarn({"share", "--dir", provider.string(), "--relay", relay_->baseURL()});
  ASSERT_EQ(shared.exitStatus, 0) << shared.err;
  profile::Config config = loadConfig(provider);
  // Expected order of lines on a first share: created, device, publicIdentity, connectionKeyFile,
  // registration.
  EXPECT_EQ(shared.out, "created=" + (provider / "config.json").string() + "\ndevice=" + config.id +
                            "\npublicIdentity=" + (provider / "identity.json").string() +
                            "\nconnectionKeyFile=" + keyFile().string() +
                            "\nregistration=" + (provider / "registration.json").string() + "\n");
  EXPECT_TRUE(config.id.starts_with("dev-"));

  // The key must name this relay, this device and "ssh", and carry the hex SHA-256 of the
  // certificate's DER form plus the seed stored for the service in config.json.
  Result<pairing::ConnectionKey> key = pairing::parseConnectionKey(readFile(keyFile()));
  ASSERT_TRUE(key.ok()) << key.error().message();
  Result<crypto::Certificate> certificate = crypto::Certificate::fromPem(readFile(provider / "identity.crt"));
  ASSERT_TRUE(certificate.ok());
  EXPECT_EQ(key->relay, relay_->baseURL());
  EXPECT_EQ(key->provider, config.id);
  EXPECT_EQ(key->service, "ssh");
  EXPECT_EQ(key->fingerprint, hexEncode(crypto::sha256(certificate->der())));
  EXPECT_EQ(key->seed, config.services.at("ssh").pairingSeed);
  // Without --target, share points the service at the local SSH port.
  EXPECT_EQ(config.services.at("ssh").target, "127.0.0.1:22");

  // The second share reuses the identity and the authority.
  ProcessOutcome again = zarn({"share", "--dir", provider.string()});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  // Only the first share prints "created=", so its absence shows that the existing profile was
  // loaded.
  EXPECT_EQ(again.out.find("created="), std::string::npos);
  Result<pairing::ConnectionKey> second = pairing::parseConnectionKey(readFile(keyFile()));
  ASSERT_TRUE(second.ok());
  // An unchanged seed shows that the pairing authority was reused rather than created again.
  EXPECT_EQ(second->seed, key->seed);

  // Reaches the profile through --config this time; asking for a different target on a service
  // that already exists is refused with exit status 1.
  ProcessOutcome conflict =
      zarn({"share", "--config", (provider / "config.json").string(), "--target", "127.0.0.1:2200"});
  EXPECT_EQ(conflict.exitStatus, 1);
  EXPECT_EQ(conflict.err, "service already targets a different address\n");
}

TEST_F(PairingProcessTest, CallersJoinWithAKeyFileOrAPastedKey) {
  profile::Config provider = shareAndRegister();
  const std::string keyText = readFile(keyFile());

  const fs::path first = dir_ / "caller-one";
  // With --key-file there is no prompt, which is why stderr is expected to be empty.
  ProcessOutcome joined = zarn({"join", "--dir", first.string(), "--key-file", keyFile().string()});
  ASSERT_EQ(joined.exitStatus, 0) << joined.err;
  EXPECT_EQ(joined.err, "");
  const std::string joinedLines = "joined=" + provider.id +
                                  " service=ssh\nconfiguration=" + (first / "config.json").string() + "\n" +
                                  kRunConnect;
  // Only the first and last lines are checked; whatever join prints in between is left open.
  EXPECT_TRUE(joined.out.starts_with("created=" + (first / "config.json").string() + "\n")) << joined.out;
  EXPECT_TRUE(joined.out.ends_with(joinedLines)) << joined.out;

  profile::Config caller = loadConfig(first);
  EXPECT_EQ(caller.relay, relay_->baseURL());
  // The caller stores the provider under its device id, with the provider's certificate PEM
  // verbatim and a client certificate file named "joined-<provider>-<service>.crt" for each
  // service.
  ASSERT_EQ(caller.peers.count(provider.id), 1u);
  const profile::Peer& peer = caller.peers.at(provider.id);
  EXPECT_EQ(peer.certificate, readFile(dir_ / "provider" / "identity.crt"));
  EXPECT_EQ(peer.services, std::vector<std::string>{"ssh"});
  const std::string certificateName = "joined-" + provider.id + "-ssh.crt";
  EXPECT_EQ(peer.clientCertificates.at("ssh"), certificateName);
  const std::string serviceCertificate = readFile(first / certificateName);
  Result<crypto::Certificate> issued = crypto::Certificate::fromPem(serviceCertificate);
  ASSERT_TRUE(issued.ok());
  // The issued certificate names the caller's device id and cannot sign others.
  EXPECT_EQ(issued->commonName(), caller.id);
  EXPECT_FALSE(issued->isCA());
  EXPECT_FALSE(fs::exists(first / "ssh-grant.txt"));

  // Joining again with the same key reuses the service certificate.
  ProcessOutcome rejoined =
      zarn({"join", "--config", (first / "config.json").string(), "--key-file", keyFile().string()});
  ASSERT_EQ(rejoined.exitStatus, 0) << rejoined.err;
  // A repeat join prints no "created=" line, only the joined lines.
  EXPECT_EQ(rejoined.out, joinedLines);
  EXPECT_EQ(readFile(first / certificateName), serviceCertificate);

  const fs::path second = dir_ / "caller-two";
  // Without --key-file the key is read from stdin after a prompt on stderr; the leading spaces
  // show that surrounding whitespace is tolerated.
  ProcessOutcome pasted = zarn({"join", "--dir", second.string()}, "  " + keyText);
  ASSERT_EQ(pasted.exitStatus, 0) << pasted.err;
  EXPECT_EQ(pasted.err, "Paste connection key:\n");
  EXPECT_TRUE(pasted.out.ends_with("joined=" + provider.id + " service=ssh\nconfiguration=" +
                                   (second / "config.json").string() + "\n" + kRunConnect));

  // A --config path that does not exist yet cannot create a profile; only --dir sets up a new
  // identity.
  ProcessOutcome noDir =
      zarn({"join", "--config", (dir_ / "none.json").string(), "--key-file", keyFile().string()});
  EXPECT_EQ(noDir.exitStatus, 1);
  EXPECT_EQ(noDir.err, "first use requires --dir for the private device identity\n");

  ProcessOutcome garbage = zarn({"join", "--dir", (dir_ / "caller-three").string()}, "zarn1.AAAA\n");
  EXPECT_EQ(garbage.exitStatus, 1);
  EXPECT_EQ(garbage.err, "Paste connection key:\ninvalid connection key\n");
  EXPECT_FALSE(fs::exists(dir_ / "caller-three"));
}

TEST_F(PairingProcessTest, ExportRegistrationWritesTheDocument) {
  const fs::path profileDir = dir_ / "plain";
  // init gives a profile that is not sharing anything; export-registration still works on it.
  ASSERT_EQ(zarn({"init", "--dir", profileDir.string(), "--relay", relay_->baseURL()}).exitStatus, 0);
  const std::string config = (profileDir / "config.json").string();

  ProcessOutcome missing = zarn({"export-registration", "--config", config});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "--output is required\n");

  // "reg.json" is relative, so it lands in dir_ because of the working directory set in zarn().
  ProcessOutcome exported = zarn({"export-registration", "--config", config, "--output", "reg.json"});
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  Result<json::Value> document = json::parse(readFile(dir_ / "reg.json"));
  ASSERT_TRUE(document.ok());
  std::vector<std::string> keys;
  for (const auto& [key, value] : document->items()) {
    keys.push_back(key);
  }
  // The key list is compared in the order items() yields, so a change in that order or in the
  // document's fields both fail this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"allow", "expiresAt", "id", "services", "tokenSha256"}));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "reg.json").c_str(), &st), 0);
  // The exported document is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777u, 0600u);
}

TEST_F(PairingProcessTest, JoinRefusesKeysThatDoNotFitTheProvider) {
  profile::Config provider = shareAndRegister();
  Result<pairing::ConnectionKey> key = pairing::parseConnectionKey(readFile(keyFile()));
  ASSERT_TRUE(key.ok());

  // An uppercased fingerprint is refused, so the comparison with the provider certificate is
  // case-exact.
  pairing::ConnectionKey upper = *key;
  for (char& c : upper.fingerprint) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  writeFile(dir_ / "upper.txt", pairing::connectionKeyText(upper) + "\n");
  ProcessOutcome refused =
      zarn({"join", "--dir", (dir_ / "caller").string(), "--key-file", (dir_ / "upper.txt").string()});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "provider certificate does not match connection key\n");

  pairing::ConnectionKey unknownService = *key;
  unknownService.service = "web";
  writeFile(dir_ / "web.txt", pairing::connectionKeyText(unknownService) + "\n");
  // The refused join above has already created dir_/caller/config.json, since this --config call
  // gets past the first-use check and reaches the relay.
  ProcessOutcome unavailable = zarn({"join", "--config", (dir_ / "caller" / "config.json").string(),
                                     "--key-file", (dir_ / "web.txt").string()});
  EXPECT_EQ(unavailable.exitStatus, 1);
  // The relay answers 404 for a service the provider never shared, and the HTTP status is appended
  // to the message.
  EXPECT_EQ(unavailable.err,
            "provider registration or invitation unavailable; the provider must reconnect (SSH login has not "
            "started) (HTTP 404)\n");

  // A caller that joined once, then the provider re-creates its authority.
  ASSERT_EQ(
      zarn({"join", "--config", (dir_ / "caller" / "config.json").string(), "--key-file", keyFile().string()})
          .exitStatus,
      0);
  // With its authority and seed cleared, share creates new ones and rewrites keyFile(). The caller
  // is still enrolled with the old key, so the next join is refused.
  provider.services.at("ssh").pairingCa.clear();
  provider.services.at("ssh").pairingSeed.clear();
  std::ostringstream out;
  ASSERT_TRUE(pairing::share(provider, "ssh", "", out).ok());
  ASSERT_TRUE(pairing::registerProvider(Context::background(), provider).ok());
  ProcessOutcome stale = zarn(
      {"join", "--config", (dir_ / "caller" / "config.json").string(), "--key-file", keyFile().string()});
  EXPECT_EQ(stale.exitStatus, 1);
  EXPECT_EQ(stale.err, "existing enrollment uses a different key; use a new identity directory\n");

  // A key of this device itself, or for another relay.
  ProcessOutcome self = zarn(
      {"join", "--config", (dir_ / "provider" / "config.json").string(), "--key-file", keyFile().string()});
  EXPECT_EQ(self.exitStatus, 1);
  EXPECT_EQ(self.err, "use a separate identity directory for this provider and relay\n");
}

// Runs `task` to completion on a private event loop.
template <class T>
T runTask(net::Task<T> task) {
  // The lambda and task are captured by reference and run only inside io.run(), which returns once
  // the coroutine has finished and left no work; result is filled by then.
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> net::Task<void> { result.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*result);
}

// A tunnel dial that the relay refuses with 401 a given number of times.
struct ScriptedDial {
  // Number of leading calls that fail with a 401 relay failure; every later call succeeds with the
  // value 7.
  int refusals = 0;
  // Counts every invocation, so tests can see whether dialWithRecovery retried after recovering.
  int calls = 0;
  net::Task<Result<int>> operator()() {
    ++calls;
    if (calls <= refusals) {
      co_return relay::relayFailure(401, "");
    }
    co_return 7;
  }
};

TEST_F(PairingProcessTest, RegistrationIsRecoveredAfterTheRelayForgotEverything) {
  profile::Config provider = shareAndRegister();
  const fs::path callerDir = dir_ / "caller";
  ASSERT_EQ(zarn({"join", "--dir", callerDir.string(), "--key-file", keyFile().string()}).exitStatus, 0);
  profile::Config caller = loadConfig(callerDir);

  // The relay loses its data and comes back on the same address.
  const std::string address = relay_->address();
  relay_.reset();
  fs::remove_all(dir_ / "relay");
  relay_ = std::make_unique<testing::RelayProcess>(address, (dir_ / "relay").string());
  ASSERT_TRUE(relay_->ok());

  std::ostringstream providerErr;
  // Setting recovery is what allows dialWithRecovery to re-register; the notice it prints goes to
  // providerErr.
  provider.recovery = std::make_shared<pairing::EnrollmentRecovery>(providerErr);
  // One refusal: the first dial gets 401, recovery re-registers the provider, and the retry
  // succeeds, so calls ends at 2.
  ScriptedDial accept{1};
  Result<int> accepted = runTask(
      pairing::dialWithRecovery(Context::background(), provider, "accept", "", "ssh", std::ref(accept)));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accept.calls, 2);
  EXPECT_EQ(providerErr.str(), "relay registration restored with existing identity\n");

  std::ostringstream callerErr;
  caller.recovery = std::make_shared<pairing::EnrollmentRecovery>(callerErr);
  // The caller recovers the same way, restoring its saved enrollment for "ssh".
  ScriptedDial dial{1};
  Result<int> dialed = runTask(
      pairing::dialWithRecovery(Context::background(), caller, "dial", provider.id, "ssh", std::ref(dial)));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  EXPECT_EQ(callerErr.str(), "relay registration restored with existing identity\n");

  // The relay knows the caller's enrollment again.
  testing::ProcessSpec list;
  list.program = ZARN_BINARY_DIR "/src/exe/zarn-relay";
  list.args = {"list", "--data", (dir_ / "relay").string()};
  Result<ProcessOutcome> listed = testing::runProcess(list);
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->out.find(caller.id), std::string::npos) << listed->out;

  // A second 401 after recovery is returned as it is, without recovering again.
  callerErr.str("");
  // Two refusals: the first triggers recovery, the retry is refused again, and that 401 comes back
  // with no third call. The recovery notice reappears, so recovery ran once again in this call.
  ScriptedDial stubborn{2};
  Result<int> refused = runTask(pairing::dialWithRecovery(Context::background(), caller, "dial", provider.id,
                                                          "ssh", std::ref(stubborn)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "device registration not accepted by relay (HTTP 401)");
  EXPECT_EQ(stubborn.calls, 2);
  EXPECT_EQ(callerErr.str(), "relay registration restored with existing identity\n");

  // Without the recovery lock nothing is attempted.
  caller.recovery.reset();
  ScriptedDial plain{1};
  Result<int> unrecovered = runTask(
      pairing::dialWithRecovery(Context::background(), caller, "dial", provider.id, "ssh", std::ref(plain)));
  ASSERT_FALSE(unrecovered.ok());
  EXPECT_EQ(plain.calls, 1);
}

TEST_F(PairingProcessTest, FailedRecoveryKeepsItsCauseRecognisable) {
  profile::Config provider = shareAndRegister();
  const fs::path callerDir = dir_ / "caller";
  ASSERT_EQ(zarn({"join", "--dir", callerDir.string(), "--key-file", keyFile().string()}).exitStatus, 0);
  profile::Config caller = loadConfig(callerDir);
  std::ostringstream err;
  caller.recovery = std::make_shared<pairing::EnrollmentRecovery>(err);

  // A service the caller never joined has no saved enrollment.
  ScriptedDial other{1};
  Result<int> unsaved = runTask(
      pairing::dialWithRecovery(Context::background(), caller, "dial", provider.id, "web", std::ref(other)));
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().message(),
            "registration recovery failed: no saved service enrollment; use the original manual registration "
            "procedure");

  // With the relay gone the relay failure inside stays recognisable.
  relay_->stop();
  ScriptedDial dial{1};
  Result<int> unreachable = runTask(
      pairing::dialWithRecovery(Context::background(), caller, "dial", provider.id, "ssh", std::ref(dial)));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message(),
            "registration recovery failed: relay unreachable; check network and HTTPS connectivity (HTTP 0)");
  const relay::RelayFailure* failure = unreachable.error().find<relay::RelayFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->status, 0);
  EXPECT_EQ(dial.calls, 1);
  EXPECT_EQ(err.str(), "");
}

// An output stream that other threads may write while a test reads it.
class SharedText : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> hold(mu_);
    return text_;
  }

 protected:
  // Called for single characters; eof is passed through without being stored.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> hold(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> hold(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(PairingProcessTest, TunnelSocketsRecoverTheirRegistrationAndPair) {
  profile::Config provider = shareAndRegister();
  const fs::path callerDir = dir_ / "caller";
  ASSERT_EQ(zarn({"join", "--dir", callerDir.string(), "--key-file", keyFile().string()}).exitStatus, 0);
  profile::Config caller = loadConfig(callerDir);

  const std::string address = relay_->address();
  relay_.reset();
  fs::remove_all(dir_ / "relay");
  relay_ = std::make_unique<testing::RelayProcess>(address, (dir_ / "relay").string());
  ASSERT_TRUE(relay_->ok());

  SharedText providerText;
  SharedText callerText;
  std::ostream providerErr(&providerText);
  std::ostream callerErr(&callerText);
  provider.recovery = std::make_shared<pairing::EnrollmentRecovery>(providerErr);
  caller.recovery = std::make_shared<pairing::EnrollmentRecovery>(callerErr);

  // Bounds a hang; both sockets pair long before.
  const Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  boost::asio::io_context io;
  // Each optional is filled when its coroutine finishes; io.run() returns only after both are done
  // or have stopped.
  std::optional<Result<relay::PairedTunnel>> accepted;
  std::optional<Result<relay::PairedTunnel>> dialed;
  boost::asio::co_spawn(
      io,
      [&]() -> net::Task<void> {
        accepted.emplace(co_await pairing::connect(ctx, provider, "accept", "", "ssh"));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> net::Task<void> {
        // The caller's recovery looks the provider up, so it starts once the
        // provider has registered again.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Polls every 20 ms until the provider's recovery notice appears, which means it has
        // registered again, or until the 60 second context is cancelled.
        while (providerText.text().empty() && !ctx.cancelled()) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        dialed.emplace(co_await pairing::connect(ctx, caller, "dial", provider.id, "ssh"));
      },
      boost::asio::detached);
  io.run();

  // Both coroutines must have produced a result; an empty optional means one of them never
  // completed.
  ASSERT_TRUE(accepted && dialed);
  ASSERT_TRUE(accepted->ok()) << accepted->error().message();
  ASSERT_TRUE(dialed->ok()) << dialed->error().message();
  // Each side of the pair reports the other device's id as its peer.
  EXPECT_EQ((*accepted)->paired.peer, caller.id);
  EXPECT_EQ((*dialed)->paired.peer, provider.id);
  // Both tunnel sockets went through recovery exactly once, each printing a single notice.
  EXPECT_EQ(providerText.text(), "relay registration restored with existing identity\n");
  EXPECT_EQ(callerText.text(), "relay registration restored with existing identity\n");
  (*accepted)->socket.close();
  (*dialed)->socket.close();
}

}  // namespace
}  // namespace zarn
