// The provider role: keeps one tunnel socket per service waiting at the relay,
// authenticates every caller the relay pairs with it end to end and connects
// the session to the service's loopback target.
#pragma once

#include <chrono>
#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "profile/config.h"

namespace zarn::relay {

inline constexpr std::string_view kNoServicesText = "no local services configured";
inline constexpr std::string_view kPeerDeniedText = "peer denied for service";
inline constexpr std::string_view kAuthenticationRejectedText = "end-to-end authentication rejected";
inline constexpr std::string_view kServiceUnavailableText = "local service unavailable";

// Relay sockets, waiting or in session, that one provider holds at most.
inline constexpr int kRelaySlots = 16;
// The reconnect delay doubles from 1 s while it is below this many seconds.
inline constexpr int kMaxReconnectSeconds = 8;

struct ServeSettings {
  // How long one second of the reconnect delay really lasts. The printed
  // delays stay whole seconds (1s, 2s, 4s, 8s); tests shorten the waits.
  Clock::duration reconnectSecondForTest = std::chrono::seconds(1);
};

// Runs on the calling thread until `ctx` ends and every session has ended,
// then returns success; fails at start only (kNoServicesText). Prints
// "serving device=ID services=N" on `out` once every service task has been
// started, and per-session outcomes on `out` and `err` (whole lines,
// flushed). `config` is shared read-only by all tasks.
Status serve(const Context& ctx, const profile::Config& config, std::ostream& out, std::ostream& err,
             const ServeSettings& settings = {});

}  // namespace zarn::relay
