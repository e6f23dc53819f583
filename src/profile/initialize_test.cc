#include "profile/initialize.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "profile/commands.h"
#include "profile/config.h"
#include "profile/private_files.h"
#include "profile/profile_test_support.h"

namespace zarn::profile {
namespace {

using testing::TempDir;

const char kRelay[] = "https://relay.example/base";
const std::vector<std::string> kProfileFiles = {"config.json", "identity.crt", "identity.json",
                                                "identity.key"};

TEST(InitializeTest, CreatesAPrivateProfile) {
  TempDir tmp;
  const std::string dir = tmp.file("new/profile");
  const WallTime now = WallClock::now();
  std::ostringstream out;
  ASSERT_TRUE(initialize("", dir + "/", kRelay, out, now).ok());

  std::smatch m;
  const std::string printed = out.str();
  ASSERT_TRUE(std::regex_match(printed, m,
                               std::regex("created=(.*)\ndevice=(dev-[0-9a-f]{32})\npublicIdentity=(.*)\n")))
      << printed;
  EXPECT_EQ(m[1].str(), dir + "/config.json");
  EXPECT_EQ(m[3].str(), dir + "/identity.json");
  const std::string id = m[2].str();

  EXPECT_EQ(testing::fileMode(tmp.file("new")), 0700u);
  EXPECT_EQ(testing::fileMode(dir), 0700u);
  for (const std::string& name : kProfileFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::fileMode(dir + "/" + name), 0600u);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, kProfileFiles);

  auto config = load(dir + "/config.json", now);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->id, id);
  EXPECT_EQ(config->relay, kRelay);
  EXPECT_TRUE(std::regex_match(config->token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(config->expiresAt, formatRfc3339(now + std::chrono::hours(24 * 90)));
  EXPECT_EQ(config->certificateFile, "identity.crt");
  EXPECT_EQ(config->keyFile, "identity.key");
  std::ostringstream checked;
  EXPECT_TRUE(check(*config, checked).ok());

  Identity identity;
  ASSERT_TRUE(readJSON(dir + "/identity.json", identity).ok());
  EXPECT_EQ(identity.id, id);
  EXPECT_EQ(identity.certificate, testing::readFile(dir + "/identity.crt"));
  EXPECT_TRUE(peerCert(id, identity.certificate).ok());
  EXPECT_EQ(testing::readFile(dir + "/identity.key").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST(InitializeTest, ExplicitIdAndRelativeDirectory) {
  TempDir tmp;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  std::ostringstream out;
  Status s = initialize(std::string(48, 'd'), "./p", kRelay, out);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(out.str(),
            "created=p/config.json\ndevice=" + std::string(48, 'd') + "\npublicIdentity=p/identity.json\n");
}

TEST(InitializeTest, RefusesBadIdsAndRelaysBeforeTouchingTheDisk) {
  struct Case {
    std::string id;
    std::string relay;
    std::string error;
  };
  const std::string kName = "device name must use lowercase letters, digits and hyphens";
  const Case cases[] = {
      {std::string(49, 'd'), kRelay, kName},
      {"Dev-a", kRelay, kName},
      {"-dev", kRelay, kName},
      {"dev a", kRelay, kName},
      {"dev-a", "http://relay.example", "relay requires HTTPS; plaintext is limited to loopback tests"},
      {"dev-a", "", "invalid relay URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.relay);
    TempDir tmp;
    std::ostringstream out;
    Status s = initialize(c.id, tmp.file("p"), c.relay, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(tmp.file("p")));
    EXPECT_EQ(out.str(), "");
  }
}

TEST(InitializeTest, AnyExistingProfileFileStopsItUnchanged) {
  for (const std::string& existing : kProfileFiles) {
    SCOPED_TRACE(existing);
    TempDir tmp;
    testing::writeFile(tmp.file(existing), "keep");
    std::ostringstream out;
    Status s = initialize("dev-a", tmp.path(), kRelay, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "device identity already exists or cannot be checked; use a new directory");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{existing});
    EXPECT_EQ(testing::readFile(tmp.file(existing)), "keep");
    EXPECT_EQ(out.str(), "");
  }

  // A dangling link counts as existing: it is never followed.
  TempDir tmp;
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), tmp.file("identity.key").c_str()), 0);
  std::ostringstream out;
  EXPECT_FALSE(initialize("dev-a", tmp.path(), kRelay, out).ok());
  EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere")));
}

}  // namespace
}  // namespace zarn::profile
