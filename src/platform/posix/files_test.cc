/*
 * Tests the POSIX file functions, each test in its own mkdtemp directory removed in TearDown.
 * slurp reads a file back in binary. mode takes the permission bits through lstat. entries lists
 * the directory's names sorted, so a test can assert that no ".zarn-connect-" temporary file was
 * left behind. Error texts are compared exactly, since callers rely on the "<op> <path>: <system
 * text>" form.
 */
#include "platform/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, ReadFilePrefixStopsAtTheLimit) {
  // 204807 bytes span four 64 KiB chunks. The cut at 102403 ends inside the second chunk, which
  // tests the per-read cap.
  std::string big(200 * 1024 + 7, 'x');
  big[0] = 'a';
  { std::ofstream(path("f"), std::ios::binary) << big; }

  // A limit past the file's size stops at end of file and returns everything.
  auto whole = readFilePrefix(path("f"), big.size() + 1);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, big);

  auto cut = readFilePrefix(path("f"), 100 * 1024 + 3);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, big.substr(0, 100 * 1024 + 3));
}

TEST_F(FilesTest, ReadFilePrefixReportsOpenErrorsWithTheSystemText) {
  auto r = readFilePrefix(path("missing.json"), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + path("missing.json") + ": No such file or directory");
  EXPECT_EQ(r.error().systemCode(), ENOENT);
}

TEST_F(FilesTest, WriteFileAtomicallyReplacesPrivately) {
  { std::ofstream(path("config.json")) << "old content that is longer than the new one"; }
  ::chmod(path("config.json").c_str(), 0644);

  ASSERT_TRUE(writeFileAtomically(path("config.json"), "new\n").ok());
  EXPECT_EQ(slurp(path("config.json")), "new\n");
  EXPECT_EQ(mode(path("config.json")), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});  // no temporary file left behind
}

TEST_F(FilesTest, WriteFileAtomicallyRemovesTheTemporaryFileWhenRenameFails) {
  // Renaming a file over a non-empty directory fails, even for root.
  std::filesystem::create_directories(path("target/inner"));
  Status s = writeFileAtomically(path("target"), "data");
  ASSERT_FALSE(s.ok());
  // rfind with position 0 returning 0 means the message starts with the rename prefix and the
  // temporary path.
  EXPECT_EQ(s.error().message().rfind("rename " + dir_ + "/.zarn-connect-", 0), 0u) << s.error().message();
  // Only the directory remains, so the temporary file was unlinked after the failed rename.
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, WriteFileAtomicallyFailsInAMissingDirectory) {
  Status s = writeFileAtomically(path("nope/config.json"), "data");
  ASSERT_FALSE(s.ok());
  // The temporary file cannot be created in a directory that does not exist, so the open error's
  // ENOENT comes through.
  EXPECT_EQ(s.error().systemCode(), ENOENT);
}

TEST_F(FilesTest, CreateFileExclusivelyRefusesAnythingExisting) {
  ASSERT_TRUE(createFileExclusively(path("identity.key"), "secret").ok());
  EXPECT_EQ(slurp(path("identity.key")), "secret");
  EXPECT_EQ(mode(path("identity.key")), 0600u);

  Status again = createFileExclusively(path("identity.key"), "other");
  ASSERT_FALSE(again.ok());
  // O_EXCL yields EEXIST, and the existing content stays untouched.
  EXPECT_EQ(again.error().message(), "open " + path("identity.key") + ": File exists");
  EXPECT_EQ(slurp(path("identity.key")), "secret");

  // A dangling symbolic link must not be followed to create its target.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("link").c_str()), 0);
  // The link itself makes the exclusive create fail, so its target is never created.
  EXPECT_FALSE(createFileExclusively(path("link"), "x").ok());
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
}

TEST_F(FilesTest, LstatPathDistinguishesMissingExistingAndErrors) {
  { std::ofstream(path("file")) << "x"; }
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);

  struct Case {
    std::string name;
    bool ok;
    PathState state;
  };
  const Case cases[] = {
      {"file", true, PathState::kExists},
      {"dangling", true, PathState::kExists},  // the link itself exists
      {"missing", true, PathState::kMissing},
      {"file/child", false, PathState::kMissing},  // ENOTDIR is an error, not "missing"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lstatPath(path(c.name));
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.state);
    } else {
      EXPECT_EQ(r.error().message(), "lstat " + path(c.name) + ": Not a directory");
    }
  }
}

TEST_F(FilesTest, MakeDirectoriesCreatesPrivateParents) {
  ASSERT_TRUE(makeDirectories(path("a/b/c")).ok());
  EXPECT_EQ(mode(path("a")), 0700u);
  EXPECT_EQ(mode(path("a/b/c")), 0700u);
  // The trailing slash is cleaned away and the existing directory is accepted.
  EXPECT_TRUE(makeDirectories(path("a/b/c/")).ok());  // existing: nothing to do

  { std::ofstream(path("plain")) << "x"; }
  // stat on "plain/sub" fails, the recursion finds "plain" is a file, and that gives ENOTDIR.
  Status s = makeDirectories(path("plain/sub"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().systemCode(), ENOTDIR);
}

TEST(PathTest, CleanJoinAndDirectory) {
  struct Case {
    std::string in, clean;
  };
  // Among the cases, "/a/../../b" drops the ".." at the root to give "/b", and "../a/.." keeps the
  // leading ".." to give "..".
  const Case cases[] = {
      {"", "."},         {"/", "/"},    {"a/./b//c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"../a/..", ".."}, {"a/..", "."}, {"//x", "/x"},          {"a/b/../../../c", "../c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
  }
  EXPECT_EQ(joinPath("dir/", "config.json"), "dir/config.json");
  EXPECT_EQ(joinPath("", "config.json"), "config.json");
  EXPECT_EQ(directoryOf("/p/config.json"), "/p");
  EXPECT_EQ(directoryOf("config.json"), ".");
  EXPECT_EQ(directoryOf("/config.json"), "/");
}

TEST(PathTest, AbsolutePathJoinsTheWorkingDirectory) {
  auto abs = absolutePath("x/../config.json");
  ASSERT_TRUE(abs.ok());
  // The relative path is joined to the working directory and then cleaned, which removes "x/..".
  EXPECT_EQ(*abs, (std::filesystem::current_path() / "config.json").string());
  auto already = absolutePath("/etc//x/");
  ASSERT_TRUE(already.ok());
  EXPECT_EQ(*already, "/etc/x");
}

}  // namespace
}  // namespace zarn::platform
