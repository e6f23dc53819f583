/*
 * Tests the profile records. The cases cover the device-name rule, and load on config.json text
 * built by applying one mutation to a valid configuration. They also cover trailing data and the
 * size limit, the exact bytes and file mode that privateJSON writes, and localPath. LoadTest
 * writes text to a temporary config.json and loads it at a fixed now_, so expiry cases can be
 * placed relative to that instant.
 */
#include "profile/config.h"

#include <functional>

#include <gtest/gtest.h>

#include "profile/pairing_authority.h"
#include "profile/private_files.h"
#include "profile/profile_test_support.h"

namespace zarn::profile {
namespace {

using testing::TempDir;
using testing::validConfig;

TEST(DeviceNameTest, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  // 48 characters pass and 49 fail. A hidden NUL, an underscore, a dot, a space, an uppercase
  // letter and the two UTF-8 bytes of an accented letter all fail as disallowed characters.
  const Case cases[] = {
      {"a", true},
      {"0", true},
      {"dev-0123", true},
      {"a-", true},
      {std::string(48, 'x'), true},
      {std::string(49, 'x'), false},
      {"", false},
      {"-a", false},
      {"Abc", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDeviceName(c.name), c.ok);
  }
}

class LoadTest : public ::testing::Test {
 protected:
  // Writes `text` as config.json and loads it.
  Result<Config> loadText(const std::string& text) {
    testing::writeFile(dir_.file("config.json"), text);
    return load(dir_.file("config.json"), now_);
  }
  // Each call builds a fresh JSON form of the support configuration, so one case's mutation cannot
  // leak into the next.
  json::Value validJson() const { return toJson(validConfig(now_)); }

  TempDir dir_;
  WallTime now_ = WallClock::now();
};

TEST_F(LoadTest, ValidConfigurationLoadsWithItsAbsolutePath) {
  json::Value v = validJson();
  // The services are removed as well as the peers: the "ssh" service allows peer-a, so keeping it
  // without peers would fail as an untrusted peer.
  v.erase("services");
  v["peers"] = nullptr;  // missing and null maps are empty
  auto c = loadText(json::writeIndented(v));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->path, dir_.file("config.json"));
  EXPECT_EQ(c->id, "dev-a");
  EXPECT_TRUE(c->peers.empty());
  EXPECT_TRUE(c->services.empty());

  auto full = loadText(json::writeIndented(validJson()));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->services.at("ssh").allow, std::vector<std::string>{"peer-a"});
  EXPECT_EQ(full->peers.at("peer-a").services, std::vector<std::string>{"ssh"});
}

TEST_F(LoadTest, RelativePathIsMadeAbsolute) {
  testing::writeFile(dir_.file("config.json"), json::writeIndented(validJson()));
  // The working directory is changed so that "./config.json" resolves inside dir_. It is put back
  // before any assertion, so a failure does not leave it changed.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto c = load("./config.json", now_);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->path, dir_.file("config.json"));
}

TEST_F(LoadTest, Failures) {
  auto authority = createPairingAuthority(now_, now_ + std::chrono::hours(24));
  auto other = createPairingAuthority(now_, now_ + std::chrono::hours(24));
  ASSERT_TRUE(authority.ok() && other.ok());
  // The valid peer certificate is reused to build the doubled-certificate case and the
  // white-space-suffixed case.
  const std::string peerPem = validConfig(now_).peers.at("peer-a").certificate;

  struct Case {
    std::string name;
    std::function<void(json::Value&)> mutate;
    std::string error;  // empty: loads
  };
  // Every decoding failure shares "invalid configuration JSON". The other messages come from
  // validateConfig in its check order, and an empty error marks a case that must load.
  const std::vector<Case> cases = {
      {"extra top-level key", [](json::Value& v) { v["extra"] = 1; }, "invalid configuration JSON"},
      {"extra peer key", [](json::Value& v) { v["peers"]["peer-a"]["x"] = ""; },
       "invalid configuration JSON"},
      {"wrong type", [](json::Value& v) { v["id"] = 5; }, "invalid configuration JSON"},
      {"not an object", [](json::Value& v) { v = json::Value::array(); }, "invalid configuration JSON"},
      {"bad id", [](json::Value& v) { v["id"] = "Dev"; }, "invalid device identity or token"},
      {"short token", [](json::Value& v) { v["token"] = std::string(63, 'a'); },
       "invalid device identity or token"},
      {"non-hex token", [](json::Value& v) { v["token"] = std::string(63, 'a') + "g"; },
       "invalid device token"},
      {"expired", [&](json::Value& v) { v["expiresAt"] = formatRfc3339(now_ - std::chrono::seconds(1)); },
       "device enrollment expired"},
      {"expires now", [&](json::Value& v) { v["expiresAt"] = formatRfc3339(now_); },
       "device enrollment expired"},
      {"unparsable expiry", [](json::Value& v) { v["expiresAt"] = "tomorrow"; }, "device enrollment expired"},
      {"plain relay", [](json::Value& v) { v["relay"] = "http://relay.example"; },
       "relay requires HTTPS; plaintext is limited to loopback tests"},
      {"bad peer name",
       [](json::Value& v) {
         // "Peer-A" sorts before "peer-a" in byte order, because 'P' comes before 'p'. It is
         // therefore the first peer checked, and it fails the name rule.
         json::Value peer = v["peers"]["peer-a"];
         v["peers"]["Peer-A"] = peer;
         v["services"] = json::Value::object();
       },
       "invalid peer name"},
      {"peer certificate of another device",
       [&](json::Value& v) { v["peers"]["peer-a"]["certificate"] = testing::certificatePem("peer-b", now_); },
       "peer certificate does not match device"},
      {"peer certificate not PEM", [](json::Value& v) { v["peers"]["peer-a"]["certificate"] = "junk"; },
       "invalid peer certificate"},
      {"peer certificate followed by a second block",
       [&](json::Value& v) { v["peers"]["peer-a"]["certificate"] = peerPem + peerPem; },
       "invalid peer certificate"},
      {"peer certificate followed by white space",
       [&](json::Value& v) { v["peers"]["peer-a"]["certificate"] = peerPem + "\n \t\n"; }, ""},
      {"bad peer service",
       [](json::Value& v) {
         // "ssh" passes and the second entry "SSH" fails, so every service in a peer's list is
         // checked, not only the first.
         v["peers"]["peer-a"]["services"] = {"ssh", "SSH"};
       },
       "invalid service name"},
      {"bad service name",
       [](json::Value& v) {
         // The service is moved to "-ssh", which starts with a hyphen, and the valid "ssh" key is
         // removed.
         json::Value service = v["services"]["ssh"];
         v["services"]["-ssh"] = service;
         v["services"].erase("ssh");
       },
       "service needs a name and explicit peers"},
      {"service without allow or authority",
       [](json::Value& v) { v["services"]["ssh"]["allow"] = json::Value::array(); },
       "service needs a name and explicit peers"},
      {"service allows an untrusted peer", [](json::Value& v) { v["services"]["ssh"]["allow"] = {"peer-b"}; },
       "service authorizes an untrusted peer"},
      {"service target not loopback", [](json::Value& v) { v["services"]["ssh"]["target"] = "10.0.0.1:22"; },
       "only explicit loopback addresses are supported"},
      {"bad pairing authority",
       [](json::Value& v) {
         v["services"]["ssh"]["pairingCa"] = "not a certificate";
         v["services"]["ssh"]["pairingSeed"] = std::string(43, 'A');
       },
       "invalid pairing authority"},
      {"pairing authority with another seed",
       [&](json::Value& v) {
         // The CA of one authority paired with the seed of another must be refused.
         v["services"]["ssh"]["pairingCa"] = authority->caPem;
         v["services"]["ssh"]["pairingSeed"] = other->seed;
       },
       "connection key does not match authority"},
      {"pairing authority alone is enough",
       [&](json::Value& v) {
         v["services"]["ssh"]["allow"] = json::Value::array();
         v["services"]["ssh"]["pairingCa"] = authority->caPem;
         v["services"]["ssh"]["pairingSeed"] = authority->seed;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = validJson();
    c.mutate(v);
    auto r = loadText(json::writeIndented(v));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(LoadTest, TrailingDataAndSizeLimit) {
  const std::string text = json::writeIndented(validJson());
  ASSERT_EQ(text.back(), '\n');
  // text ends in "}\n", so body is everything before the final brace. In "exactly the limit", body
  // plus (limit - body - 1) spaces plus "}" is exactly kMaxProfileFileBytes bytes. The next case
  // is one byte more.
  const std::string body = text.substr(0, text.rfind('}'));  // everything before the final brace

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"trailing white space", text + " \n\t\r\n", ""},
      {"trailing second value", text + "{}", "unexpected trailing configuration"},
      {"trailing garbage", text + "x", "unexpected trailing configuration"},
      {"exactly the limit", body + std::string(kMaxProfileFileBytes - body.size() - 1, ' ') + "}", ""},
      {"one byte over the limit", body + std::string(kMaxProfileFileBytes - body.size(), ' ') + "}",
       "invalid configuration JSON"},
      {"white space beyond the limit", text + std::string(kMaxProfileFileBytes, ' '), ""},
      {"empty file", "", "invalid configuration JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loadText(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(LoadTest, MissingFileGivesTheOpenError) {
  auto r = load(dir_.file("config.json"), now_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + dir_.file("config.json") + ": No such file or directory");
}

TEST(ConfigJsonTest, PrivateJsonWritesTheExactBytes) {
  TempDir dir;
  Config c;
  c.id = "dev-a";
  c.relay = "https://relay.example/x?<&>";
  c.token = "00ff";
  c.expiresAt = "2030-01-02T03:04:05Z";
  c.certificateFile = "identity.crt";
  c.keyFile = "/abs/identity.key";
  // "zeta" is inserted before "alpha" but written after it, because maps are written in ascending
  // byte order.
  c.peers["zeta"] = Peer{"Z", {}, {}};
  c.peers["alpha"] = Peer{"A\n", {"ssh", "db"}, {{"ssh", "joined-alpha-ssh.crt"}, {"db", "d.crt"}}};
  c.services["web"] = Service{"127.0.0.1:80", {"alpha"}, "", ""};
  c.services["ssh"] = Service{"[::1]:22", {}, "CA", "SEED"};
  c.path = dir.file("config.json");
  // path and sshAccount are in-memory fields, and neither appears in the expected bytes.
  c.sshAccount = "never-written";

  ASSERT_TRUE(privateJSON(c.path, c).ok());
  const std::string expected = R"({
  "id": "dev-a",
  "relay": "https://relay.example/x?\u003c\u0026\u003e",
  "token": "00ff",
  "expiresAt": "2030-01-02T03:04:05Z",
  "certificateFile": "identity.crt",
  "keyFile": "/abs/identity.key",
  "peers": {
    "alpha": {
      "certificate": "A\n",
      "services": [
        "ssh",
        "db"
      ],
      "clientCertificates": {
        "db": "d.crt",
        "ssh": "joined-alpha-ssh.crt"
      }
    },
    "zeta": {
      "certificate": "Z",
      "services": []
    }
  },
  "services": {
    "ssh": {
      "target": "[::1]:22",
      "allow": [],
      "pairingCa": "CA",
      "pairingSeed": "SEED"
    },
    "web": {
      "target": "127.0.0.1:80",
      "allow": [
        "alpha"
      ]
    }
  }
}
)";
  EXPECT_EQ(testing::readFile(c.path), expected);
  // The private file is written with owner-only read and write permission, 0600.
  EXPECT_EQ(testing::fileMode(c.path), 0600u);

  Config back;
  ASSERT_TRUE(readJSON(c.path, back).ok());
  // Reading the file back and writing it again must give the same bytes.
  EXPECT_EQ(json::writeIndented(toJson(back)), expected);
}

TEST(LocalPathTest, RelativeNamesFollowTheConfiguration) {
  Config c;
  c.path = "/profiles/a/config.json";
  EXPECT_EQ(localPath(c, "identity.crt"), "/profiles/a/identity.crt");
  // The relative part is normalised when joined, so "sub/../x.crt" becomes "/profiles/a/x.crt".
  EXPECT_EQ(localPath(c, "sub/../x.crt"), "/profiles/a/x.crt");
  EXPECT_EQ(localPath(c, "/etc/x.crt"), "/etc/x.crt");
}

}  // namespace
}  // namespace zarn::profile
