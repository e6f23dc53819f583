/*
 * Checks exitStatusFor with two table-driven tests. The first covers how each kind of outcome maps
 * to an exit status and to the text written on the error stream. The second covers which argument
 * lists also send a failure to the display callback.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarn::cli {
namespace {

using Args = std::vector<std::string>;

// Every case runs with the args {"check"}, which does not start the panel, so only the status and
// the err text are compared. A wrapped Cancelled or AgentExit must still be found through the
// wrap, and AgentExit{0} yields 0 without writing anything.
TEST(ExitStatusFor, MapsOutcomesToStatusAndText) {
  const Error cancelled = Error::withPayload("context canceled", Cancelled{});
  // Cancelled{true} marks a deadline that ran out, which exitStatusFor treats as a failure: status
  // 1 and the message on err.
  const Error deadline = Error::withPayload("context deadline exceeded", Cancelled{true});
  struct Case {
    std::string name;
    Status outcome;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"success", okStatus(), 0, ""},
      {"cancellation", cancelled, 0, ""},
      {"wrapped cancellation", Error::wrap("serve: ", cancelled), 0, ""},
      {"deadline", deadline, 1, "context deadline exceeded\n"},
      {"agent exit", Error::withPayload("agent failed", AgentExit{2}), 2, ""},
      {"wrapped agent exit", Error::wrap("x: ", Error::withPayload("y", AgentExit{3})), 3, ""},
      {"agent exit zero", Error::withPayload("done", AgentExit{0}), 0, ""},
      {"plain error", Error("unknown command"), 1, "unknown command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(exitStatusFor(c.outcome, {"check"}, err), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(ExitStatusFor, PanelFailuresAreAlsoShownOutsideTheTerminal) {
  struct Case {
    Args args;
    bool shown;
  };
  // Only an empty list, or a first argument exactly equal to "gui", starts the panel; "-gui" and
  // "guix" are compared whole and do not.
  const Case cases[] = {
      {{}, true},         {{"gui"}, true},   {{"gui", "-x"}, true},
      {{"check"}, false}, {{"-gui"}, false}, {{"guix"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    std::vector<std::string> shown;
    // The display records each text it receives, so the test can check that it was called once
    // with the message or not at all.
    StartupErrorDisplay display = [&](const std::string& text) { shown.push_back(text); };
    EXPECT_EQ(exitStatusFor(Error("boom"), c.args, err, display), 1);
    EXPECT_EQ(err.str(), "boom\n");
    EXPECT_EQ(shown, c.shown ? std::vector<std::string>{"boom"} : std::vector<std::string>{});
  }
  // Success is never shown.
  std::vector<std::string> shown;
  std::ostringstream err;
  EXPECT_EQ(exitStatusFor(okStatus(), {}, err, [&](const std::string& t) { shown.push_back(t); }), 0);
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace zarn::cli
