// The caller role: listens on a loopback port and carries every local
// connection through the relay to one service of one trusted provider.
#pragma once

#include <chrono>
#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "profile/config.h"

namespace zarn::relay {

inline constexpr std::string_view kUntrustedServiceText = "target service has not been trusted";
inline constexpr std::string_view kListenerReadyText =
    "Local listener ready; remote service and SSH login are verified when a connection is made.\n";

// Local connections carried at once; further ones are closed on arrival.
inline constexpr int kConnectionSlots = 8;
// Bounds the relay handshake and the wait for pairing of one local connection.
inline constexpr auto kPairingLimit = std::chrono::seconds(15);

// Runs on the calling thread. Fails at start with kUntrustedServiceText, the
// address check of `listen` or the listening error. Otherwise prints the
// "listening=" lines on `out` with the port actually bound and serves until
// `ctx` ends (then waits for running sessions and returns success) or
// accepting fails (that error, after the sessions ended). `config` is shared
// read-only by all tasks.
Status forward(const Context& ctx, const profile::Config& config, std::string_view peer,
               std::string_view service, std::string_view listen, std::ostream& out, std::ostream& err);

}  // namespace zarn::relay
