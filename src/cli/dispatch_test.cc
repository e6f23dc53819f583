/*
 * Drives the dispatcher end to end through run, using string streams as Io and a fresh temporary
 * directory for each test. The cases cover the help words, option errors that must surface before
 * any configuration is read, and unknown words that first hit the configuration load. One sequence
 * runs init, check, trust, expose and check again, and its output shows the profile's counts
 * growing. makeProfile uses init itself, so every test that needs a configuration also depends on
 * init working.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cli/options.h"

namespace zarn::cli {
namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-dispatch-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's name. If
    // creation fails, the ASSERT stops SetUp.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the whole tree, including any profiles that makeProfile created inside it.
  void TearDown() override { fs::remove_all(dir_); }

  // Both buffers are cleared first, so each check sees only the latest command's output. in_ is
  // never filled, so a command that reads input finds it empty.
  Status dispatch(Args args) {
    out_.str("");
    err_.str("");
    Io io{out_, err_, in_};
    return run(Context::background(), std::move(args), io);
  }

  // The expected option listing for a command, compared with what the dispatcher writes to err
  // after -h or an unknown flag.
  std::string listing(const std::string& command) {
    std::ostringstream text;
    printOptionListing(command, text);
    return text.str();
  }

  // A valid profile made by `init`, for the commands that load one.
  std::string makeProfile() {
    const std::string profile = dir_ + "/profile";
    Status made = dispatch(
        {"init", "-dir", profile, "-id", "dev-a", "-relay", "https://relay.example/zarn/device-tunnel"});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void-returning function.
    EXPECT_TRUE(made.ok()) << made.error().message();
    return profile + "/config.json";
  }

  std::string dir_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
};

TEST_F(DispatchTest, HelpAsTheFirstArgumentPrintsTheHelpText) {
  // In the last case, help is matched before option parsing, so the trailing "-x extra" is
  // ignored.
  for (const Args& args : {Args{"help"}, Args{"--help"}, Args{"-h"}, Args{"help", "-x", "extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(dispatch(args).ok());
    EXPECT_EQ(out_.str(), kHelpText);
    EXPECT_EQ(err_.str(), "");
  }
  const std::string help = kHelpText;
  // Matches the header's promise of six lines.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 6);
}

TEST_F(DispatchTest, OptionProblemsAreSettledBeforeTheConfigurationIsRead) {
  const std::string missing = dir_ + "/none/config.json";
  struct Case {
    Args args;
    std::string error;  // empty: success
    std::string err;
  };
  // The missing config path never appears in these errors: options and positionals are judged
  // before any load. "--bogus" is reported as "-bogus". "nonsense" fails on its positional before
  // its word is ever looked up.
  const Case cases[] = {
      {{"check", "-x", "-config", missing},
       "flag provided but not defined: -x",
       "flag provided but not defined: -x\n" + listing("check")},
      {{"gui", "--bogus"},
       "flag provided but not defined: -bogus",
       "flag provided but not defined: -bogus\n" + listing("gui")},
      {{"init", "-h"}, "", listing("init")},
      {{"host", "--help"}, "", listing("host")},
      {{"serve", "-config", missing, "extra"}, "unexpected positional arguments", ""},
      {{"nonsense", "-config", missing, "--", "x"}, "unexpected positional arguments", ""},
      {{"init"}, "--dir is required", ""},
      {{"init", "-id", "a", "-relay", "https://r.example/x"}, "--dir is required", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Status status = dispatch(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(DispatchTest, UnknownCommandsNeedALoadableConfigurationFirst) {
  const std::string missing = dir_ + "/config.json";
  // Words whose commands are not part of this build take the same path as any unknown word.
  for (const Args& args :
       {Args{"nonsense", "-config", missing}, Args{"", "-config", missing}, Args{"agent", "-config", missing},
        Args{"check", "-config", missing}, Args{"serve", "-config", missing}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Status status = dispatch(args);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().systemCode(), ENOENT) << status.error().message();
    EXPECT_NE(status.error().message().find(missing), std::string::npos) << status.error().message();
  }

  // Once a loadable configuration exists, the same unknown words get past the load and stop at
  // "unknown command".
  const std::string config = makeProfile();
  for (const Args& args : {Args{"nonsense", "-config", config}, Args{"", "-config", config},
                           Args{"agent", "-config", config}, Args{"ssh-account-worker", "-config", config}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Status status = dispatch(args);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "unknown command");
  }
}

TEST_F(DispatchTest, ProfileCommandsReceiveTheirOptions) {
  const std::string config = makeProfile();
  const std::string profile = dir_ + "/profile";
  EXPECT_EQ(out_.str(), "created=" + profile + "/config.json\ndevice=dev-a\npublicIdentity=" + profile +
                            "/identity.json\n");

  ASSERT_TRUE(dispatch({"check", "--config=" + config}).ok());
  EXPECT_EQ(out_.str(), "configuration OK device=dev-a services=0 trustedPeers=0\n");

  // A second device whose identity the first one trusts and then exposes a service to.
  ASSERT_TRUE(dispatch({"init", "-dir", dir_ + "/b", "-id", "dev-b", "-relay", "https://r.example/x"}).ok());
  // Reads dev-b's public identity, which makes trustedPeers=1. The expose below, allowing dev-b,
  // adds the one service.
  Status trusted = dispatch({"trust", "-config", config, "-identity", dir_ + "/b/identity.json"});
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  Status exposed = dispatch(
      {"expose", "-config", config, "-service", "ssh", "-target", "localhost:22", "-allow", "dev-b"});
  ASSERT_TRUE(exposed.ok()) << exposed.error().message();
  ASSERT_TRUE(dispatch({"check", "-config", config}).ok());
  EXPECT_EQ(out_.str(), "configuration OK device=dev-a services=1 trustedPeers=1\n");
}

}  // namespace
}  // namespace zarn::cli
