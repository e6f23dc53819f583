// The zarn-relay command line: serve, import-registration, revoke and list.
// Called once from main; prints status lines on `out` and problems on `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"

namespace zarn::relay_server {

// `args` without the program name. Returns the exit status: 0 on success
// (and when `serve` ends because the context was cancelled), 1 otherwise.
int runRelayCli(const std::vector<std::string>& args, const Context& ctx, std::ostream& out,
                std::ostream& err);

}  // namespace zarn::relay_server
