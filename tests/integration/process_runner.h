// Runs a program as a child process with its own working directory and
// captures its standard output and error, for tests that drive real binaries.
// Each call owns its child from start to reaping; safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarn::testing {

struct ProcessSpec {
  std::string program;  // a path; PATH is not searched
  std::vector<std::string> args;
  std::string workingDir;  // empty: the caller's
  std::string input;       // written to standard input, which is then closed
  // Bounds a hang: past it the child is killed and an error is returned.
  std::chrono::seconds timeout{60};
};

struct ProcessOutcome {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

Result<ProcessOutcome> runProcess(const ProcessSpec& spec);

}  // namespace zarn::testing
