/*
 * Tests the profile file helpers in a real temporary directory: owner-only atomic replacement with
 * nothing left behind, strict identity decoding and its two error messages, open errors passed
 * through unchanged, and the one-holder rule of named lock files.
 */
#include "profile/private_files.h"

#include <gtest/gtest.h>

#include "profile/profile_test_support.h"

namespace zarn::profile {
namespace {

using testing::TempDir;

TEST(PrivateTextTest, ReplacesOwnerOnlyWithoutLeftovers) {
  TempDir dir;
  testing::writeFile(dir.file("key.txt"), "previous, longer content");
  ::chmod(dir.file("key.txt").c_str(), 0644);

  // The earlier file is longer and has mode 0644, so the checks below show that the content was
  // fully replaced and the mode reset to 0600.
  ASSERT_TRUE(privateText(dir.file("key.txt"), "zarn1.abc\n").ok());
  EXPECT_EQ(testing::readFile(dir.file("key.txt")), "zarn1.abc\n");
  EXPECT_EQ(testing::fileMode(dir.file("key.txt")), 0600u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"key.txt"});
}

TEST(PrivateTextTest, FailedReplaceLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory named config.json cannot be replaced by a file, so the write fails; the
  // entry list then shows that only that directory remains.
  std::filesystem::create_directories(dir.file("config.json/inside"));
  Status s = privateText(dir.file("config.json"), "{}\n");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().systemCode(), 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.json"});
}

TEST(ReadJsonTest, DecodesIdentityStrictly) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // All cases reuse one file name, each write overwriting the last. The null case passes only
  // because the identity decoder accepts null for the certificate.
  const Case cases[] = {
      {"valid", R"({"id":"dev-b","certificate":"PEM"})", ""},
      {"null keeps the zero value", R"({"id":"dev-b","certificate":null})", ""},
      {"unknown key", R"({"id":"dev-b","certificate":"PEM","extra":true})", "invalid configuration JSON"},
      {"syntax", R"({"id":"dev-b",)", "invalid configuration JSON"},
      {"trailing value", R"({"id":"dev-b"} [])", "unexpected trailing configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(dir.file("identity.json"), c.text);
    Identity identity;
    Status s = readJSON(dir.file("identity.json"), identity);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(identity.id, "dev-b");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(ReadJsonTest, OpenErrorsAreUnchanged) {
  TempDir dir;
  Identity identity;
  Status s = readJSON(dir.file("missing.json"), identity);
  ASSERT_FALSE(s.ok());
  // The message is the platform read error as produced, path and system text included, with no
  // configuration wording added.
  EXPECT_EQ(s.error().message(), "open " + dir.file("missing.json") + ": No such file or directory");
}

TEST(ProfileLockTest, OneHolderAtATimeAndTheFileStays) {
  TempDir dir;
  auto first = tryProfileLock(dir.path(), ".panel.lock");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());

  auto second = tryProfileLock(dir.path(), ".panel.lock");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  auto other = tryProfileLock(dir.path(), "setup.lock");  // another name is another lock
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->has_value());

  (*first)->release();
  // After release the same name can be locked again at once, and the lock file is still there with
  // mode 0600.
  auto again = tryProfileLock(dir.path(), ".panel.lock");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
  EXPECT_EQ(testing::fileMode(dir.file(".panel.lock")), 0600u);
}

}  // namespace
}  // namespace zarn::profile
