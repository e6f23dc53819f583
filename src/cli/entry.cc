#include "cli/entry.h"

#include <iostream>

#include "cli/dispatch.h"
#include "platform/process_signals.h"

namespace zarn::cli {

namespace {

// Failures of the panel are also shown outside the terminal: the panel is
// what starts with no argument or with "gui".
bool startsThePanel(const std::vector<std::string>& args) { return args.empty() || args.front() == "gui"; }

}  // namespace

int exitStatusFor(const Status& outcome, const std::vector<std::string>& args, std::ostream& err,
                  const StartupErrorDisplay& showStartupError) {
  if (outcome.ok()) {
    return 0;
  }
  // Stopping on request is a clean end; a deadline that ran out is a failure.
  if (const Cancelled* cancelled = outcome.error().find<Cancelled>();
      cancelled != nullptr && !cancelled->deadlineExceeded) {
    return 0;
  }
  if (const AgentExit* agentExit = outcome.error().find<AgentExit>(); agentExit != nullptr) {
    return agentExit->status;
  }
  err << outcome.error().message() << '\n';
  err.flush();
  if (startsThePanel(args) && showStartupError) {
    showStartupError(outcome.error().message());
  }
  return 1;
}

int processMain(std::vector<std::string> args, const StartupErrorDisplay& showStartupError) {
  Status outcome;
  {
    platform::ProcessSignals signals;
    Io io{std::cout, std::cerr, std::cin};
    outcome = run(signals.context(), args, io);
    std::cout.flush();
  }
  return exitStatusFor(outcome, args, std::cerr, showStartupError);
}

}  // namespace zarn::cli
