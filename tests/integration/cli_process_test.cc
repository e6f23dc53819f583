// The zarn-connect binary run as a process: arguments in, exit status, output
// streams and profile files out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/time.h"
#include "crypto/crypto.h"
#include "process_runner.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ProcessOutcome;

constexpr char kHelp[] =
    "zarn-connect: SSH and TCP port mapping\n"
    "GUI: gui (Windows: double-click the executable)\n"
    "Automation: agent help (JSON setup, control and login checks)\n"
    "Quick start: host (provide SSH), connect (paste connection key)\n"
    "Advanced: share, join, init, trust, expose, export-registration, check, serve, forward\n"
    "Run zarn-connect <command> --help for flags. Device private keys stay on the device.\n";
constexpr char kRelay[] = "https://relay.example/zarn/device-tunnel";
constexpr char kExists[] = "device identity already exists or cannot be checked; use a new directory\n";
const char* const kProfileFiles[] = {"config.json", "identity.crt", "identity.key", "identity.json"};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777u;
}

// Every file below `dir` with its content, to prove a command changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files[entry.path().string()] =
        entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : readFile(entry.path());
  }
  return files;
}

class CliProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the binary with `dir_` (or `cwd`) as its working directory.
  ProcessOutcome zarn(Args args, const fs::path& cwd = {}) {
    testing::ProcessSpec spec;
    spec.program = ZARN_BINARY_DIR "/src/exe/zarn-connect";
    spec.args = std::move(args);
    spec.workingDir = cwd.empty() ? dir_.string() : cwd.string();
    Result<ProcessOutcome> outcome = testing::runProcess(spec);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    return outcome.ok() ? *outcome : ProcessOutcome{};
  }

  // A profile made by `init` in dir_/name; returns its config.json.
  fs::path initProfile(const std::string& name, const std::string& id) {
    ProcessOutcome made = zarn({"init", "--dir", name, "--id", id, "--relay", kRelay});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    return dir_ / name / "config.json";
  }

  fs::path dir_;
};

TEST_F(CliProcessTest, HelpPrintsTheSixLinesOnStandardOutput) {
  for (const Args& args : {Args{"help"}, Args{"--help"}, Args{"-h"}}) {
    SCOPED_TRACE(args[0]);
    ProcessOutcome run = zarn(args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, kHelp);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CliProcessTest, OptionListingAndItsExitStatus) {
  ProcessOutcome bad = zarn({"check", "-x"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.out, "");
  // The parser's complaint and listing, then the error line of the entry point.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -x\nUsage of check:\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("\tprivate device configuration (default \"config.json\")\n"), std::string::npos);
  EXPECT_TRUE(bad.err.ends_with("\nflag provided but not defined: -x\n")) << bad.err;

  for (const Args& args : {Args{"init", "-h"}, Args{"host", "--help"}}) {
    SCOPED_TRACE(args[0]);
    ProcessOutcome help = zarn(args);
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err.rfind("Usage of " + args[0] + ":\n", 0), 0u) << help.err;
    EXPECT_NE(help.err.find("\tdo not open the GUI browser automatically\n"), std::string::npos);
  }
}

TEST_F(CliProcessTest, ConfigurationIsLoadedBeforeTheCommandWordIsJudged) {
  ProcessOutcome extra = zarn({"serve", "extra"});
  EXPECT_EQ(extra.exitStatus, 1);
  EXPECT_EQ(extra.err, "unexpected positional arguments\n");

  // No config.json in the working directory: the open error, not "unknown command".
  const std::string openError = "open " + (dir_ / "config.json").string() + ": No such file or directory\n";
  for (const Args& args : {Args{"nonsense"}, Args{"check"}, Args{"nonsense", "-config", "config.json"}}) {
    SCOPED_TRACE(args[0]);
    ProcessOutcome missing = zarn(args);
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, openError);
  }

  ASSERT_EQ(zarn({"init", "--dir", ".", "--relay", kRelay}).exitStatus, 0);
  ProcessOutcome unknown = zarn({"nonsense"});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command\n");
}

TEST_F(CliProcessTest, InitCreatesAPrivateProfile) {
  ProcessOutcome noDir = zarn({"init", "--id", "dev-a"});
  EXPECT_EQ(noDir.exitStatus, 1);
  EXPECT_EQ(noDir.err, "--dir is required\n");

  const WallTime before = WallClock::now();
  ProcessOutcome made = zarn({"init", "--dir", "p/q", "--id", "dev-a", "--relay", kRelay});
  const WallTime after = WallClock::now();
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(made.out, "created=p/q/config.json\ndevice=dev-a\npublicIdentity=p/q/identity.json\n");
  EXPECT_EQ(made.err, "");

  const fs::path profile = dir_ / "p" / "q";
  EXPECT_EQ(modeOf(dir_ / "p"), 0700u);
  EXPECT_EQ(modeOf(profile), 0700u);
  for (const char* name : kProfileFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(profile / name), 0600u);
  }

  Result<crypto::Certificate> cert = crypto::Certificate::fromPem(readFile(profile / "identity.crt"));
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(cert->commonName(), "dev-a");
  EXPECT_EQ(cert->dnsNames(), std::vector<std::string>{"dev-a"});
  EXPECT_TRUE(cert->isCA());
  EXPECT_TRUE(cert->selfSigned());
  EXPECT_EQ(cert->publicKey().type(), crypto::KeyType::kP256);
  // Whole seconds in the certificate: compare with a second of slack.
  using std::chrono::minutes;
  using std::chrono::seconds;
  EXPECT_GE(cert->notBefore(), before - minutes(5) - seconds(1));
  EXPECT_LE(cert->notBefore(), after - minutes(5));
  EXPECT_GE(cert->notAfter(), before + std::chrono::days(365) - seconds(1));
  EXPECT_LE(cert->notAfter(), after + std::chrono::days(366));

  const std::string keyPem = readFile(profile / "identity.key");
  EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  Result<crypto::PrivateKey> key = crypto::PrivateKey::fromPem(keyPem);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_TRUE(crypto::checkKeyPair(*cert, *key).ok());

  const std::string config = readFile(profile / "config.json");
  EXPECT_TRUE(std::regex_search(config, std::regex("\n  \"token\": \"[0-9a-f]{64}\",\n"))) << config;
  EXPECT_NE(config.find("\"certificateFile\": \"identity.crt\""), std::string::npos);
  EXPECT_NE(config.find("\"relay\": \"" + std::string(kRelay) + "\""), std::string::npos);
  const std::string identity = readFile(profile / "identity.json");
  EXPECT_EQ(identity.rfind("{\n  \"id\": \"dev-a\",\n  \"certificate\": \"-----BEGIN CERTIFICATE-----", 0),
            0u)
      << identity;

  ProcessOutcome random = zarn({"init", "--dir", "r", "--relay", kRelay});
  ASSERT_EQ(random.exitStatus, 0) << random.err;
  EXPECT_TRUE(std::regex_match(random.out, std::regex("created=r/config.json\ndevice=dev-[0-9a-f]{32}\n"
                                                      "publicIdentity=r/identity.json\n")))
      << random.out;
}

TEST_F(CliProcessTest, InitNeverTouchesAnExistingProfile) {
  for (const char* name : kProfileFiles) {
    for (bool link : {false, true}) {
      SCOPED_TRACE(std::string(name) + (link ? " as a dangling link" : ""));
      const fs::path profile = dir_ / (std::string("held-") + name + (link ? "-link" : ""));
      fs::create_directory(profile);
      if (link) {
        fs::create_symlink(dir_ / "nowhere", profile / name);
      } else {
        std::ofstream(profile / name) << "earlier";
      }
      const auto before = snapshot(profile);
      ProcessOutcome again = zarn({"init", "--dir", profile.string(), "--relay", kRelay});
      EXPECT_EQ(again.exitStatus, 1);
      EXPECT_EQ(again.out, "");
      EXPECT_EQ(again.err, kExists);
      EXPECT_EQ(snapshot(profile), before);
    }
  }
}

TEST_F(CliProcessTest, CheckTrustAndExposeEditTheConfiguration) {
  const fs::path a = initProfile("a", "dev-a");
  initProfile("b", "dev-b");
  initProfile("other-b", "dev-b");

  ProcessOutcome check = zarn({"check", "--config", a.string()});
  EXPECT_EQ(check.exitStatus, 0) << check.err;
  EXPECT_EQ(check.out, "configuration OK device=dev-a services=0 trustedPeers=0\n");

  // Trusting the same identity twice is accepted and keeps one service entry.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ProcessOutcome trust =
        zarn({"trust", "-config", a.string(), "-identity", "b/identity.json", "-service", "ssh"});
    EXPECT_EQ(trust.exitStatus, 0) << trust.err;
    EXPECT_EQ(trust.out, "");
  }
  const std::string trusted = readFile(a);
  EXPECT_NE(trusted.find("\"services\": [\n        \"ssh\"\n      ]"), std::string::npos) << trusted;

  ProcessOutcome changed = zarn({"trust", "-config", a.string(), "-identity", "other-b/identity.json"});
  EXPECT_EQ(changed.exitStatus, 1);
  EXPECT_EQ(changed.err, "peer identity changed; remove old trust explicitly before replacing\n");
  EXPECT_EQ(readFile(a), trusted);

  // The list is split at commas without trimming: " b" names no peer.
  ProcessOutcome spaced = zarn({"expose", "-config", a.string(), "-service", "ssh", "-target", "127.0.0.1:22",
                                "-allow", "dev-b, dev-b"});
  EXPECT_EQ(spaced.exitStatus, 1);
  EXPECT_EQ(spaced.err, "--allow must name trusted peers\n");
  EXPECT_EQ(readFile(a), trusted);

  ProcessOutcome exposed = zarn(
      {"expose", "-config", a.string(), "-service", "ssh", "-target", "localhost:22", "-allow", "dev-b"});
  EXPECT_EQ(exposed.exitStatus, 0) << exposed.err;
  EXPECT_NE(readFile(a).find("\"target\": \"127.0.0.1:22\""), std::string::npos) << readFile(a);

  ProcessOutcome after = zarn({"check", "--config", a.string()});
  EXPECT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_EQ(after.out, "configuration OK device=dev-a services=1 trustedPeers=1\n");
  EXPECT_EQ(modeOf(a), 0600u);
}

}  // namespace
}  // namespace zarn
