/*
 * Exercises the reading side of the host authorization record against real files in a temporary
 * provider directory. The fixture writes each record with a chosen mode, owner and group, then the
 * tests call readHostAuthorization or savedHostAccount and compare either the decoded fields or
 * the exact error text. Table-driven cases cover strict decoding, the version rules, the read
 * limit, ownership and mode bits, an extra access-list entry, canonical profiles reached through a
 * symbolic link, and the split between no account and a lost setup. Every test skips unless run as
 * root, because the files are given root ownership.
 */
#include "host/host_authorization.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "profile/loopback.h"

namespace zarn::host {
namespace {

namespace fs = std::filesystem;

// The files are made with the protective ownership (root:root 0644), so the
// tests need root, as CI has.
class HostAuthorizationTest : public ::testing::Test {
 protected:
  // The skip comes before any directory is made, so root_ stays empty and TearDown removes
  // nothing.
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to give files the protective ownership";
    }
    std::string tmpl = (fs::temp_directory_path() / "zarn-host-auth-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside tmpl's own buffer, so tmpl holds the created
    // path afterwards; nullptr means nothing was created.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/provider";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    // root_ is empty when SetUp skipped or stopped at the mkdtemp assertion, and then there is
    // nothing to remove.
    if (!root_.empty()) {
      fs::remove_all(root_);
    }
  }

  std::string file() const { return dir_ + "/host-authorization.json"; }

  // The inner block closes the stream so the text is on disk before the ownership and mode change;
  // chmod runs last so the final mode is the one requested. The assertions here only leave this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
  void write(const std::string& text, unsigned mode = 0644, uid_t owner = 0, gid_t group = 0) {
    {
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(chown(file().c_str(), owner, group), 0);
    ASSERT_EQ(chmod(file().c_str(), mode), 0);
  }

  // A version 1 record for this profile with `extra` spliced in before the closing brace.
  std::string v1(const std::string& address = "127.0.0.1:22", const std::string& extra = "") const {
    return R"({"version":1,"profile":")" + canonicalProfile(dir_) + R"(","user":"alice","address":")" +
           address + "\"" + extra + "}";
  }
  // An empty `sid` still writes the key, as `"sid":""`, which the reader must refuse.
  std::string v2(const std::string& privilege, const std::string& sid = "S-1-5-21-1-2-3-1000") const {
    return R"({"version":2,"profile":")" + canonicalProfile(dir_) +
           R"(","user":"alice","address":"127.0.0.1:2022","engine":"embedded","sid":")" + sid +
           R"(","privilege":")" + privilege + "\"}";
  }

  std::string root_;
  std::string dir_;
};

TEST_F(HostAuthorizationTest, RecordsAreCheckedStrictly) {
  const std::string lanAddress = "192.168.1.5:22";
  // The expected error for a LAN address is taken from profile::loopback itself, so the test
  // follows that check's wording instead of copying it.
  Result<std::string> lanRefusal = profile::loopback(lanAddress);
  ASSERT_FALSE(lanRefusal.ok());
  const std::string invalid(kHostAuthorizationInvalidText);
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: valid
  };
  // Read-limit cases: a sid of 8,192 characters pushes the closing brace past the bytes read, so
  // decoding sees a cut-off object; the padded case adds exactly 8,192 minus the record's length
  // newlines, filling the limit, so the trailing text is never read and the record is valid.
  const Case cases[] = {
      {"version 1", v1() + "\n", ""},
      {"version 2 standard", v2("standard") + "\n", ""},
      {"version 2 administrator", v2("administrator"), ""},
      {"blank lines after the record", v1() + "\n\n \n", ""},
      {"localhost address", v1("localhost:22"), ""},
      {"LAN address", v1(lanAddress), lanRefusal.error().message()},
      {"additional key", v1("127.0.0.1:22", R"(,"extra":1)"), invalid},
      {"version 1 with engine", v1("127.0.0.1:22", R"(,"engine":"embedded")"), invalid},
      {"version 1 with sid", v1("127.0.0.1:22", R"(,"sid":"S-1")"), invalid},
      {"privilege in other case", v2("Administrator"), invalid},
      {"version 2 without sid", v2("standard", ""), invalid},
      {"version 3",
       R"({"version":3,"profile":")" + canonicalProfile(dir_) +
           R"(","user":"alice","address":"127.0.0.1:22"})",
       invalid},
      {"version as text",
       R"({"version":"1","profile":")" + canonicalProfile(dir_) +
           R"(","user":"alice","address":"127.0.0.1:22"})",
       invalid},
      {"empty user",
       R"({"version":1,"profile":")" + canonicalProfile(dir_) + R"(","user":"","address":"127.0.0.1:22"})",
       invalid},
      {"another profile", R"({"version":1,"profile":"/elsewhere","user":"alice","address":"127.0.0.1:22"})",
       invalid},
      {"two objects", v1() + v1(), invalid},
      {"trailing text", v1() + " x", invalid},
      {"truncated", v1().substr(0, 30), invalid},
      {"not an object", "[1]", invalid},
      {"empty file", "", invalid},
      // The whole object lies beyond the first 8,192 bytes read.
      {"record larger than the read limit", v2("standard", std::string(kHostAuthorizationReadLimit, 'S')),
       invalid},
      {"record padded to the read limit",
       v1() + std::string(kHostAuthorizationReadLimit - v1().size(), '\n') + "trailing text past the limit",
       ""},
  };
  // Every case overwrites the same file; SCOPED_TRACE names the case in any failure, and the
  // ASSERTs stop the loop at the first failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(write(c.text));
    Result<HostAuthorization> record = readHostAuthorization(dir_);
    if (c.error.empty()) {
      ASSERT_TRUE(record.ok()) << record.error().message();
      EXPECT_EQ(record->user, "alice");
      EXPECT_EQ(record->profile, canonicalProfile(dir_));
    } else {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error().message(), c.error);
    }
  }

  // The table checks only user and profile, so one version 2 record is checked field by field
  // here.
  ASSERT_NO_FATAL_FAILURE(write(v2("administrator")));
  Result<HostAuthorization> record = readHostAuthorization(dir_);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->version, 2);
  EXPECT_EQ(record->address, "127.0.0.1:2022");
  EXPECT_EQ(record->engine, "embedded");
  EXPECT_EQ(record->sid, "S-1-5-21-1-2-3-1000");
  EXPECT_EQ(record->privilege, "administrator");
}

TEST_F(HostAuthorizationTest, OnlyTheProtectiveOwnershipAndModeAreTrusted) {
  struct Case {
    std::string name;
    unsigned mode;
    uid_t owner;
    gid_t group;
  };
  // Each case differs from root:root 0644 in exactly one respect, so the refusal can be traced to
  // that one difference.
  const Case cases[] = {
      {"writable by the group", 0664, 0, 0},
      {"writable by everyone", 0646, 0, 0},
      {"unreadable by others", 0600, 0, 0},
      {"set-user-ID bit", 04644, 0, 0},
      {"owned by an ordinary account", 0644, 1000, 0},
      {"group of an ordinary account", 0644, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(write(v1(), c.mode, c.owner, c.group));
    Result<HostAuthorization> record = readHostAuthorization(dir_);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message(), kHostAuthorizationUnprotectedText);
  }

  // One more access entry than the mode bits express (user 1000), under a
  // mask that leaves the mode bits at 0644.
  ASSERT_NO_FATAL_FAILURE(write(v1()));
  // The attribute value is built as a 32-bit version word followed by these entries copied byte
  // for byte in host order.
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  const std::uint32_t kVersion = 2;
  const Entry entries[] = {
      {0x01, 6, 0xffffffff}, {0x02, 6, 1000},       {0x04, 4, 0xffffffff},
      {0x10, 4, 0xffffffff}, {0x20, 4, 0xffffffff},
  };
  // With no padding each entry is 2 + 2 + 4 = 8 bytes, so the buffer is 4 + 5 × 8 = 44 bytes.
  std::vector<char> acl(sizeof kVersion + sizeof entries);
  std::memcpy(acl.data(), &kVersion, sizeof kVersion);
  std::memcpy(acl.data() + sizeof kVersion, entries, sizeof entries);
  // Filesystems without access-list support refuse the attribute; the test then skips instead of
  // failing.
  if (setxattr(file().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "access lists unsupported here: " << std::strerror(errno);
  }
  // Confirming the mode bits still read 0644 shows the refusal below can come only from the added
  // entry.
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0644u);
  Result<HostAuthorization> record = readHostAuthorization(dir_);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().message(), kHostAuthorizationUnprotectedText);
}

// The record names canonicalProfile(dir_), so reading through the link succeeds only if the link
// path resolves to that same canonical string.
TEST_F(HostAuthorizationTest, ProfileIsCanonicalThroughSymbolicLinks) {
  ASSERT_NO_FATAL_FAILURE(write(v1()));
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(dir_, link);
  EXPECT_EQ(canonicalProfile(link), canonicalProfile(dir_));
  EXPECT_EQ(canonicalProfile(link + "/./"), canonicalProfile(dir_));
  Result<HostAuthorization> viaLink = readHostAuthorization(link);
  EXPECT_TRUE(viaLink.ok()) << viaLink.error().message();
  // A path that does not exist is still made absolute and clean.
  EXPECT_EQ(canonicalProfile(root_ + "/none/../gone/"), canonicalProfile(root_) + "/gone");
}

// Four stages on one directory: no file, a grant file alone, a valid record beside the grant, and
// an unprotected record beside the grant. The first stage must keep ENOENT and the system's
// message; the second must replace it with HOST_SETUP_REQUIRED and system code 0.
TEST_F(HostAuthorizationTest, SavedHostAccountSeparatesNoAccountFromALostSetup) {
  Result<HostAuthorization> none = savedHostAccount(dir_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().systemCode(), ENOENT) << none.error().message();
  EXPECT_EQ(none.error().message(), "open " + file() + ": No such file or directory");

  // The grant file is written with default ownership and mode; these checks rely only on it
  // existing, not on its contents.
  std::ofstream(dir_ + "/ssh-grant.json") << "{}\n";
  Result<HostAuthorization> lost = savedHostAccount(dir_);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "HOST_SETUP_REQUIRED");
  EXPECT_EQ(lost.error().systemCode(), 0);

  ASSERT_NO_FATAL_FAILURE(write(v1("127.0.0.1:2200")));
  Result<HostAuthorization> saved = savedHostAccount(dir_);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->user, "alice");
  EXPECT_EQ(saved->address, "127.0.0.1:2200");

  // Other failures pass through as they are, grant file or not.
  ASSERT_NO_FATAL_FAILURE(write("{}", 0666));
  Result<HostAuthorization> unprotected = savedHostAccount(dir_);
  ASSERT_FALSE(unprotected.ok());
  EXPECT_EQ(unprotected.error().message(), kHostAuthorizationUnprotectedText);
}

}  // namespace
}  // namespace zarn::host
