/*
 * Exercises check, trust and expose on a real profile that initialize creates in a temporary
 * directory and load reads back. Every refused call is checked for its exact message and for
 * leaving config.json byte-for-byte unchanged. Successful calls are confirmed by reloading the
 * saved file. identityFile numbers each record it writes, so several records for one device id
 * never overwrite each other.
 */
#include "profile/commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "profile/initialize.h"
#include "profile/pairing_authority.h"
#include "profile/private_files.h"
#include "profile/profile_test_support.h"

namespace zarn::profile {
namespace {

using testing::TempDir;

// A real profile made by `initialize`, loaded as the commands receive it.
class CommandsTest : public ::testing::Test {
 protected:
  // The profile is loaded with the same now_ that created it, so its enrollment cannot be judged
  // expired between the two calls.
  void SetUp() override {
    std::ostringstream out;
    ASSERT_TRUE(initialize("dev-a", dir_.file("a"), "https://relay.example", out, now_).ok());
    auto loaded = load(dir_.file("a/config.json"), now_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    config_ = std::move(*loaded);
  }

  // A peer's public identity record, as `init` of that peer writes it.
  std::string identityFile(const std::string& id, const std::string& pem) {
    // The counter gives names such as "dev-b-0.json" and then "dev-b-1.json".
    const std::string path = dir_.file(id + "-" + std::to_string(files_++) + ".json");
    EXPECT_TRUE(privateJSON(path, Identity{id, pem}).ok());
    return path;
  }
  Config reload() {
    auto c = load(config_.path, now_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    // An empty Config is returned on failure, so the calling test keeps running after the EXPECT
    // has reported the error.
    return c.ok() ? *c : Config{};
  }

  TempDir dir_;
  WallTime now_ = WallClock::now();
  Config config_;
  int files_ = 0;
};

TEST_F(CommandsTest, CheckPrintsTheSummaryOrRefusesAMismatchedKey) {
  std::ostringstream out;
  ASSERT_TRUE(check(config_, out).ok());
  EXPECT_EQ(out.str(), "configuration OK device=dev-a services=0 trustedPeers=0\n");

  // Another device's key, or no key at all, is not this identity.
  TempDir other;
  std::ostringstream ignored;
  ASSERT_TRUE(initialize("dev-b", other.path(), "https://relay.example", ignored, now_).ok());
  // The two key files are another device's real key and a path that does not exist. Both must fail
  // with the same message and print nothing.
  for (const std::string& keyFile : {other.file("identity.key"), other.file("missing.key")}) {
    SCOPED_TRACE(keyFile);
    Config c = config_;
    c.keyFile = keyFile;
    std::ostringstream none;
    Status s = check(c, none);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "invalid local private identity");
    EXPECT_EQ(none.str(), "");
  }
}

TEST_F(CommandsTest, TrustAddsPeerOnceAndRefusesAChangedIdentity) {
  const std::string pem = testing::certificatePem("dev-b", now_);
  const std::string file = identityFile("dev-b", pem);

  // The calls add "ssh", then "ssh" again, then no service, then "db". The saved list is {"ssh",
  // "db"}: first-added order, no duplicate, and nothing added by the empty service.
  ASSERT_TRUE(trust(config_, file, "ssh").ok());
  ASSERT_TRUE(trust(config_, file, "ssh").ok());  // the same identity again is fine
  ASSERT_TRUE(trust(config_, file, "").ok());
  ASSERT_TRUE(trust(config_, file, "db").ok());
  Config saved = reload();
  ASSERT_EQ(saved.peers.count("dev-b"), 1u);
  EXPECT_EQ(saved.peers.at("dev-b").certificate, pem);
  EXPECT_EQ(saved.peers.at("dev-b").services, (std::vector<std::string>{"ssh", "db"}));

  const std::string before = testing::readFile(config_.path);
  struct Case {
    std::string name;
    std::string file;
    std::string service;
    std::string error;
  };
  // The order of checks in trust decides which message each case gets. "Dev-B" fails the name rule
  // before its certificate is looked at. A fresh certificate for dev-b differs from pem, so the
  // known-peer check fires. pem, made for dev-b, fails the host match under the id dev-c.
  const Case cases[] = {
      {"changed certificate", identityFile("dev-b", testing::certificatePem("dev-b", now_)), "",
       "peer identity changed; remove old trust explicitly before replacing"},
      {"certificate of another device", identityFile("dev-c", pem), "",
       "peer certificate does not match device"},
      {"not a certificate", identityFile("dev-c", "junk"), "", "invalid peer certificate"},
      {"bad service", identityFile("dev-b", pem), "SSH", "invalid service"},
      {"bad peer name", identityFile("Dev-B", pem), "", "invalid peer name"},
      {"missing identity file", dir_.file("none.json"), "",
       "open " + dir_.file("none.json") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = trust(config_, c.file, c.service);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    // A refused trust must not have rewritten the file.
    EXPECT_EQ(testing::readFile(config_.path), before);
  }
}

TEST_F(CommandsTest, ExposeNamesTrustedPeersLiterally) {
  ASSERT_TRUE(trust(config_, identityFile("a", testing::certificatePem("a", now_)), "").ok());
  ASSERT_TRUE(trust(config_, identityFile("b", testing::certificatePem("b", now_)), "").ok());
  const std::string before = testing::readFile(config_.path);

  struct Case {
    std::string target, service, allow, error;
  };
  // "a, b" fails because " b" is not a peer. "" splits into one empty name, and "a," ends in an
  // empty name. The target is checked before the service name.
  const Case cases[] = {
      {"localhost:22", "ssh", "a, b", "--allow must name trusted peers"},
      {"localhost:22", "ssh", "", "--allow must name trusted peers"},
      {"localhost:22", "ssh", "a,", "--allow must name trusted peers"},
      {"localhost:22", "ssh", "c", "--allow must name trusted peers"},
      {"localhost:22", "SSH", "a", "invalid service name"},
      {"10.0.0.1:22", "ssh", "a", "only explicit loopback addresses are supported"},
      {"127.0.0.1", "ssh", "a", "address must be loopback-host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.service + " [" + c.allow + "]");
    Status s = expose(config_, c.target, c.service, c.allow);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(testing::readFile(config_.path), before);
  }

  ASSERT_TRUE(expose(config_, "localhost:ssh", "ssh", "a,b").ok());
  Config saved = reload();
  EXPECT_EQ(saved.services.at("ssh").target, "127.0.0.1:22");
  EXPECT_EQ(saved.services.at("ssh").allow, (std::vector<std::string>{"a", "b"}));

  // A peer whose name really starts with a space makes "a, b" valid.
  config_.peers[" b"] = config_.peers.at("b");
  EXPECT_TRUE(expose(config_, "localhost:22", "web", "a, b").ok());
  EXPECT_EQ(config_.services.at("web").allow, (std::vector<std::string>{"a", " b"}));
}

TEST_F(CommandsTest, ExposeReplacesTheWholeServiceRecord) {
  ASSERT_TRUE(trust(config_, identityFile("a", testing::certificatePem("a", now_)), "").ok());
  auto authority = createPairingAuthority(now_, now_ + std::chrono::hours(24));
  ASSERT_TRUE(authority.ok());
  // A service with a pairing authority is saved and reloaded, so it is proven to be on disk before
  // expose replaces it.
  config_.services["ssh"] = Service{"127.0.0.1:22", {}, authority->caPem, authority->seed};
  ASSERT_TRUE(privateJSON(config_.path, config_).ok());
  ASSERT_TRUE(reload().services.at("ssh").pairingCa == authority->caPem);

  ASSERT_TRUE(expose(config_, "[::1]:2022", "ssh", "a").ok());
  const Config saved = reload();
  const Service& s = saved.services.at("ssh");
  EXPECT_EQ(s.target, "[::1]:2022");
  EXPECT_EQ(s.allow, std::vector<std::string>{"a"});
  EXPECT_EQ(s.pairingCa, "");
  EXPECT_EQ(s.pairingSeed, "");
  // Empty pairing fields are left out of the JSON, so the word "pairing" no longer appears
  // anywhere in the file.
  EXPECT_EQ(testing::readFile(config_.path).find("pairing"), std::string::npos);
}

}  // namespace
}  // namespace zarn::profile
