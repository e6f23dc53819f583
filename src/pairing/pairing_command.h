// The `share` and `join` commands: first-use identity creation, then sharing
// a service or joining with a connection key. Runs on the calling thread and
// owns the profile it works on for the call.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zarn::pairing {

struct PairingRequest {
  std::string command;     // "share" or "join"
  std::string configPath;  // used when `dir` is empty
  std::string dir;         // profile directory; a new identity is created here on first use
  std::string relay;       // relay base URL for a new identity (share); join uses the key's
  std::string service;     // share: the service (default "ssh")
  std::string target;      // share: the loopback target (default "127.0.0.1:22")
  std::string keyFile;     // join: the key file; empty prompts on `err` and reads `in`
};

Status pairingCommand(const Context& ctx, const PairingRequest& request, std::istream& in, std::ostream& out,
                      std::ostream& err);

}  // namespace zarn::pairing
