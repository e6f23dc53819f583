// The two JSON messages of the pairing exchange on a tunnel socket, device
// side: the `Hello` a device sends and the `Paired` records the relay answers
// with. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::relay {

inline constexpr std::string_view kRoleAccept = "accept";  // a provider waiting for callers
inline constexpr std::string_view kRoleDial = "dial";      // a caller asking for a provider's service

inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStatePaired = "paired";

// Longest `Paired` message a device accepts.
inline constexpr std::size_t kMaxPairedBytes = 1024;

struct Hello {
  std::string role;
  std::string target;  // the provider's device ID when dialing; empty when accepting
  std::string service;
};

struct Paired {
  std::string state;
  std::string peer;
  std::string service;
  std::string sessionId;  // the relay's, carried along and never interpreted
};

// Compact JSON with the keys role, target (left out when empty) and service, in that order.
std::string encodeHello(const Hello& hello);

// One JSON object of at most kMaxPairedBytes. Keys it does not know are
// ignored, missing keys and nulls read as empty; the message must be an
// object and the known keys strings. The error text is not meant for users.
Result<Paired> decodePaired(std::string_view text);

}  // namespace zarn::relay
