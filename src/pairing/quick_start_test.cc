/*
 * Checks how quickStartProfile picks the profile directory and configuration path, with
 * XDG_CONFIG_HOME set to /cfg for the test and set back to its earlier value, or removed, at the
 * end.
 */
#include "pairing/quick_start.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace zarn::pairing {
namespace {

TEST(QuickStartProfileTest, DefaultProfilesLiveUnderTheUserConfigurationDirectory) {
  // The earlier value is copied into a string before setenv runs, because getenv's pointer may not
  // survive the change; nullopt records that the variable was unset so it can be removed again.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", "/cfg", 1), 0);
  struct Case {
    std::string command;
    std::string config;
    std::string dir;
    std::string wantDir;
    std::string wantConfig;
  };
  // Each row gives command, --config and --dir, then the expected directory and configuration
  // path; e.g. host with config.json and no --dir gives /cfg, then zarn-connect/provider, then
  // config.json.
  const Case cases[] = {
      {"host", "config.json", "", "/cfg/zarn-connect/provider", "/cfg/zarn-connect/provider/config.json"},
      {"connect", "config.json", "", "/cfg/zarn-connect/client", "/cfg/zarn-connect/client/config.json"},
      {"host", "config.json", "/p", "/p", "/p/config.json"},
      {"connect", "other.json", "/p", "/p", "/p/config.json"},
      // Only the exact default text selects the per-user directory.
      {"host", "./config.json", "", "", "./config.json"},
      {"connect", "/x/config.json", "", "", "/x/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.config + " " + c.dir);
    Result<QuickStartProfile> profile = quickStartProfile(c.command, c.config, c.dir);
    ASSERT_TRUE(profile.ok()) << profile.error().message();
    EXPECT_EQ(profile->dir, c.wantDir);
    EXPECT_EQ(profile->configPath, c.wantConfig);
  }

  // Only reached when every ASSERT above passed, since a failing ASSERT returns from the test
  // body.
  if (restore) {
    setenv("XDG_CONFIG_HOME", restore->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace zarn::pairing
