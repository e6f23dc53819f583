// The pairing messages of a tunnel socket: the device's `Hello` and the
// relay's `Paired`. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::relay_server {

enum class TunnelRole { kAccept, kDial };

struct Hello {
  TunnelRole role = TunnelRole::kAccept;
  std::string target;  // the provider's device ID for kDial; empty for kAccept
  std::string service;
};

// Longest Hello we read; a real one is well under 200 bytes.
inline constexpr std::size_t kMaxHelloBytes = 1024;

// Strict: one JSON object with the keys role, target (dial only; absent or
// empty for accept) and service, all strings; no other or repeated keys;
// names must be device names. Any deviation gives "invalid hello".
Result<Hello> parseHello(std::string_view text);

// `Paired` as compact JSON with its keys in order: state, peer, service, sessionId.
std::string encodePaired(std::string_view state, std::string_view peer, std::string_view service,
                         std::string_view sessionId);

}  // namespace zarn::relay_server
