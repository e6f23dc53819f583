/*
 * Tests StdioRedirect in a mkdtemp directory under /tmp. The first test writes through cout,
 * printf, cerr and raw descriptor writes while redirected. It then checks that every line landed
 * after the file's earlier content, and that text buffered before the redirection or written after
 * it is missing from the file. The second test checks that a missing file is neither created nor
 * redirected to, and that opening a directory reports the system's own text.
 */
#include "platform/stdio_redirect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace zarn::platform {
namespace {

class StdioRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-stdio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(StdioRedirectTest, CapturesBothStreamsAppendsAndRestores) {
  const std::string log = dir_ + "/host.log";
  // Earlier content is written first so that appending can be told apart from truncating.
  std::ofstream(log) << "earlier\n";
  // Bytes buffered before the redirection belong to the previous target.
  std::cout << "kept-on-stdout ";
  {
    Result<StdioRedirect> redirect = StdioRedirect::toExistingFile(log);
    ASSERT_TRUE(redirect.ok()) << redirect.error().message();
    std::cout << "cout\n";
    std::printf("printf\n");
    std::cerr << "cerr\n";
    ASSERT_EQ(write(STDOUT_FILENO, "fd1\n", 4), 4);
    ASSERT_EQ(write(STDERR_FILENO, "fd2\n", 4), 4);
    // Buffered output reaches the file when the redirection ends.
    std::cout << "unflushed\n";
  }
  // Descriptor 1 points back at the test's real output by now, so "after" must not reach the log.
  std::cout << "after" << std::endl;
  std::printf("after\n");
  std::fflush(stdout);

  const std::string text = readFile(log);
  // "earlier" still at offset 0 shows the file was not truncated.
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  for (const char* line : {"cout\n", "printf\n", "cerr\n", "fd1\n", "fd2\n", "unflushed\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The flush done inside toExistingFile sent this text to the original stdout.
  EXPECT_EQ(text.find("kept-on-stdout"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(StdioRedirectTest, MissingFileIsNotCreatedAndReportsTheOpenError) {
  const std::string log = dir_ + "/missing.log";
  Result<StdioRedirect> redirect = StdioRedirect::toExistingFile(log);
  ASSERT_FALSE(redirect.ok());
  EXPECT_EQ(redirect.error().message(), "open " + log + ": No such file or directory");
  struct stat st;
  // lstat failing shows that no file was created at the path.
  EXPECT_NE(lstat(log.c_str(), &st), 0);

  // A directory cannot be opened for writing: the system's text is kept.
  Result<StdioRedirect> onDir = StdioRedirect::toExistingFile(dir_);
  ASSERT_FALSE(onDir.ok());
  EXPECT_EQ(onDir.error().message(), "open " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace zarn::platform
