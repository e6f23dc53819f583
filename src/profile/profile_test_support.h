// Shared pieces of the profile tests: a private temporary directory and a
// valid configuration to break in specific ways. Test-only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "crypto/crypto.h"
#include "profile/config.h"

namespace zarn::profile::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-profile-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A certificate PEM for device `id`, valid around `now`.
inline std::string certificatePem(const std::string& id, WallTime now) {
  auto identity = crypto::createIdentity(id, now);
  EXPECT_TRUE(identity.ok()) << identity.error().message();
  return identity->certificate.pem();
}

// A configuration that `validateConfig` accepts at `now`: one trusted peer
// "peer-a" allowed to use the service "ssh".
inline Config validConfig(WallTime now) {
  Config c;
  c.id = "dev-a";
  c.relay = "https://relay.example/base";
  c.token = std::string(64, 'a');
  c.expiresAt = formatRfc3339(now + std::chrono::hours(24));
  c.certificateFile = "identity.crt";
  c.keyFile = "identity.key";
  c.peers["peer-a"] = Peer{certificatePem("peer-a", now), {"ssh"}, {}};
  c.services["ssh"] = Service{"127.0.0.1:22", {"peer-a"}, "", ""};
  return c;
}

}  // namespace zarn::profile::testing
