// Process entry: the process context, the dispatcher and the exit status.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarn::cli {

// Shows a start-up failure of the panel to a person who may have no terminal
// (a desktop dialog); empty when no such display is available.
using StartupErrorDisplay = std::function<void(const std::string& text)>;

// Runs the process: blocks SIGINT and SIGTERM into the process context, runs
// the command named by `args` (the arguments after the program name) on the
// process's standard streams and returns the exit status. Call it from main
// before any other thread starts.
int processMain(std::vector<std::string> args, const StartupErrorDisplay& showStartupError = {});

// The exit status for the outcome of a command: 0 for success or a
// cancellation (not a deadline), the status of an AgentExit, else 1 after writing the
// error's text and a line break on `err` (and, for a failure of the panel,
// showing it through `showStartupError` when one is given).
int exitStatusFor(const Status& outcome, const std::vector<std::string>& args, std::ostream& err,
                  const StartupErrorDisplay& showStartupError = {});

}  // namespace zarn::cli
