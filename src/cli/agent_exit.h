// The one way a command chooses the process's exit status: an error carrying
// AgentExit makes the process exit with `status` and print nothing further.
#pragma once

namespace zarn::cli {

// Error payload; found through any number of wraps.
struct AgentExit {
  int status = 0;
};

}  // namespace zarn::cli
