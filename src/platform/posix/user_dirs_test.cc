/*
 * Tests how the user's configuration directory is chosen. A table of source combinations is fed to
 * userConfigDirFrom, and each row expects either a path or the single fixed error text. A second
 * test checks that userConfigDir reads XDG_CONFIG_HOME from the real environment.
 */
#include "platform/user_dirs.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zarn::platform {
namespace {

TEST(UserConfigDirTest, TakesTheFirstAbsoluteSource) {
  using S = std::optional<std::string>;
  struct Case {
    UserDirSources sources;
    std::string want;  // empty: an error
  };
  // The rows show the rules: a trailing slash is dropped ("/x/conf/" gives "/x/conf"). A relative
  // HOME falls through to the password-database entry. Each error row has no absolute source at
  // all.
  const Case cases[] = {
      {{S("/x/conf"), S("/home/u"), S("/home/pw")}, "/x/conf"},
      {{S("/x/conf/"), std::nullopt, std::nullopt}, "/x/conf"},
      // A relative or empty XDG_CONFIG_HOME is ignored, not resolved against the working directory.
      {{S("conf"), S("/home/u"), std::nullopt}, "/home/u/.config"},
      {{S(""), S("/home/u"), std::nullopt}, "/home/u/.config"},
      {{std::nullopt, S("/home/u"), S("/home/pw")}, "/home/u/.config"},
      {{std::nullopt, S("relative"), S("/home/pw")}, "/home/pw/.config"},
      {{std::nullopt, std::nullopt, S("/home/pw")}, "/home/pw/.config"},
      {{S("rel"), S(""), std::nullopt}, ""},
      {{std::nullopt, std::nullopt, S("")}, ""},
      {{std::nullopt, std::nullopt, std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    // Each source is printed, or "<unset>" when absent, so a failing row can be identified from
    // the trace.
    SCOPED_TRACE(c.sources.xdgConfigHome.value_or("<unset>") + " " + c.sources.home.value_or("<unset>") +
                 " " + c.sources.accountHome.value_or("<unset>"));
    Result<std::string> dir = userConfigDirFrom(c.sources);
    if (c.want.empty()) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(),
                "user configuration directory not found: set HOME or XDG_CONFIG_HOME to an absolute path");
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

TEST(UserConfigDirTest, ReadsTheEnvironment) {
  // Runs in its own test binary process; the variables are put back afterwards.
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> restoreXdg =
      savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;
  // The overwrite flag 1 replaces any value already set; setenv returns 0 on success.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", "/tmp/zarn-user-dirs-test", 1), 0);
  Result<std::string> dir = userConfigDir();
  // The old value is restored before any assertion, so a failing ASSERT cannot return early and
  // leave the environment changed.
  if (restoreXdg) {
    setenv("XDG_CONFIG_HOME", restoreXdg->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, "/tmp/zarn-user-dirs-test");
}

}  // namespace
}  // namespace zarn::platform
