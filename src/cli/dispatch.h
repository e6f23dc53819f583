// The command dispatcher: turns the arguments after the program name into one
// command, parses the shared options, enforces the rules that tie options to
// commands and hands over to the subsystem that owns the command.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zarn::cli {

// The streams a command talks through. The process passes its own standard
// streams; tests pass string streams. Output that must follow a process-wide
// redirection of the standard streams only does so when these are std::cout
// and std::cerr.
struct Io {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

// The six lines printed by "help", "--help" and "-h" as the first argument.
extern const char kHelpText[];

// Runs the command named by `args` (the arguments after the program name)
// until it ends or `ctx` is cancelled. Every failure, including a malformed
// option, comes back as the error whose text the user sees; a requested option
// listing is success. Runs on the calling thread.
Status run(const Context& ctx, std::vector<std::string> args, Io& io);

}  // namespace zarn::cli
