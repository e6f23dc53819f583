/*
 * Each test gets a fresh mkdtemp directory. attemptInChild forks so that the lock can be tried
 * from a separate process, with the outcome passed back as the child's exit status. The tests
 * check that a second attempt is refused both in this process and in a child, that release or
 * destruction frees the lock for others, and that a missing parent directory is an open error
 * carrying the system's text.
 */
#include "platform/file_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace zarn::platform {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    lockPath_ = dir_ + "/.panel.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // What a separate process sees: 0 not taken, 1 taken, 2 error.
  int attemptInChild() const {
    // The child's lock, if it gets one, ends when the child exits, so repeated calls do not affect
    // each other.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = tryLockFile(lockPath_);
      ::_exit(!r.ok() ? 2 : r->has_value() ? 1 : 0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }

  std::string dir_;
  std::string lockPath_;
};

TEST_F(FileLockTest, SecondAttemptIsRefusedInTheSameAndAnotherProcess) {
  auto first = tryLockFile(lockPath_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());

  struct stat st {};
  ASSERT_EQ(::stat(lockPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = tryLockFile(lockPath_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->has_value());

  // The child is refused while `first` still holds the byte.
  EXPECT_EQ(attemptInChild(), 0);

  (*first)->release();
  EXPECT_EQ(attemptInChild(), 1);  // the child's lock ended with the child

  auto again = tryLockFile(lockPath_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
  EXPECT_TRUE(std::filesystem::exists(lockPath_));  // lock files are never deleted
}

TEST_F(FileLockTest, DestroyingTheLockReleasesIt) {
  {
    auto held = tryLockFile(lockPath_);
    ASSERT_TRUE(held.ok() && held->has_value());
    // Moving out of the optional leaves its FileLock at -1, so only `moved` releases the lock when
    // this scope closes.
    FileLock moved = std::move(**held);
    EXPECT_EQ(attemptInChild(), 0);
  }
  EXPECT_EQ(attemptInChild(), 1);
}

TEST_F(FileLockTest, OpenFailureIsAnError) {
  // The `missing` subdirectory is never created, so open fails before any lock is tried.
  auto r = tryLockFile(dir_ + "/missing/setup.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/missing/setup.lock: No such file or directory");
}

}  // namespace
}  // namespace zarn::platform
